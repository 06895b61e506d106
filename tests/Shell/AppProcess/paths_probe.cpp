// Prints where this binary finds its resources, its launch-agent tool and its
// web view module, one line each, then whether it runs from its build tree.
#include "Paths.h"
#include "WebViewModule.h"

#include <cstdio>

int main()
{
    std::printf("resources %s\n", qPrintable(Paths::resources()));
    std::printf("launchctl %s\n", qPrintable(Paths::launchctlTool()));
    for (const QString &path : WebViewModule::candidatePaths())
        std::printf("module %s\n", qPrintable(path));
    std::printf("%s\n", Paths::runsFromBuildTree() ? "build tree" : "elsewhere");
    return 0;
}
