#include "AppMain.h"

#include "AppDelegate.h"
#include "AppFactories.h"
#include "Log.h"
#include "SessionKeyboardHook.h"
#include "SingleInstance.h"

#include <QApplication>
#include <QStringList>
#include <QTimer>

#include <fontconfig/fontconfig.h>
#include <thread>
#include <unistd.h>

void AppMain::chooseWebEngineSandbox()
{
    if (::geteuid() != 0)
        return;
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    Log::line(QStringLiteral("App"), QStringLiteral("running as root: the web engine runs without its sandbox"));
}

void AppMain::terminate()
{
    // quit() asks every window to close first and gives up when one stays
    // visible, which a docked tray icon's window does; exit() ends the loop.
    if (AppDelegate *delegate = AppDelegate::shared(); delegate && delegate->statusItem())
        delegate->statusItem()->hide();
    QCoreApplication::exit(0);
}

void AppMain::loadFontConfiguration()
{
    // The first text drawn reads the font configuration (some milliseconds of
    // parsing and cache loading); it is read here beside the application's
    // own set-up instead. Whoever comes second finds it read.
    std::thread([] { FcInit(); }).detach();
}

int AppMain::run(int &argc, char **argv, const std::function<void(AppDelegate &)> &launched)
{
    loadFontConfiguration();
    chooseWebEngineSandbox();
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
    switch (SingleInstance::claim(link)) {
    case SingleInstance::Start::handedOver:
        return 0;
    case SingleInstance::Start::queued:
        // Trying again would open the link twice once the copy responds.
        Log::line(QStringLiteral("SingleInstance"),
                  link.isEmpty() ? QStringLiteral("Floop-Grip is running but busy; it comes to the front when it "
                                                  "responds")
                                 : QStringLiteral("Floop-Grip is running but busy; the link is queued and opens "
                                                  "when it responds"));
        return 0;
    case SingleInstance::Start::noAnswer:
        Log::line(QStringLiteral("SingleInstance"),
                  QStringLiteral("Floop-Grip is already running but did not answer; try again"));
        return 1;
    case SingleInstance::Start::running:
        break;
    }

    AppFactories::install();
    AppDelegate delegate;
    delegate.applicationDidFinishLaunching();
    if (!link.isEmpty())
        QTimer::singleShot(0, &delegate, [&delegate, link] { delegate.handleURLEvent(link); });
    if (launched)
        QTimer::singleShot(0, &delegate, [&delegate, launched] { launched(delegate); });
    return app.exec();
}
