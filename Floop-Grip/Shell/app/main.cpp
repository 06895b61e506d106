#include "AppDelegate.h"
#include "AppFactories.h"
#include "SessionKeyboardHook.h"
#include "SingleInstance.h"

#include <QApplication>
#include <QStringList>
#include <QTimer>

int main(int argc, char **argv)
{
    SessionKeyboardHook::preferXWaylandWindows();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Floop-Grip"));
    QApplication::setOrganizationName(QStringLiteral("FloopGrip"));
    QApplication::setApplicationVersion(QStringLiteral(FG_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("floop-grip"));
    // A status-bar app: closing its windows does not end it.
    QApplication::setQuitOnLastWindowClosed(false);

    // The desktop hands a link over as the one argument.
    const QStringList args = QApplication::arguments();
    const QString link = args.size() > 1 ? args.at(1) : QString();
    if (SingleInstance::sendToRunning(link))
        return 0;

    AppFactories::install();
    AppDelegate delegate;
    delegate.applicationDidFinishLaunching();
    if (!link.isEmpty())
        QTimer::singleShot(0, &delegate, [&delegate, link] { delegate.handleURLEvent(link); });
    return app.exec();
}
