// The start-up benchmark's reference window (see BenchWindow.h).
#include "BenchWindow.h"

int main(int argc, char **argv)
{
    return BenchWindow::runEmptyWindow(argc, argv);
}
