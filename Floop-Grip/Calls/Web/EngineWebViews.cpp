#include "EngineWebViews.h"

#include "CallWebView.h"
#include "SfuRoomWebView.h"

#include <QWebEngineProfile>

QWidget *EngineWebViews::createCallWebView(const QString &callID, CallManager *callManager, QWidget *parent)
{
    return new CallWebView(callID, callManager, parent);
}

QWidget *EngineWebViews::createSfuRoomWebView(const QString &roomID, SfuRoomMode mode, const QString &hostName,
                                              const QString &hostFullName, const QString &hostAvatar,
                                              SfuRoomManager *roomManager, QWidget *parent)
{
    return new SfuRoomWebView(roomID, mode, hostName, hostFullName, hostAvatar, roomManager, parent);
}

void EngineWebViews::startEngine()
{
    // The pages use the default profile: making it starts the engine.
    QWebEngineProfile::defaultProfile();
}

EngineWebViews *EngineWebViews::instance()
{
    static EngineWebViews views;
    return &views;
}

// Linked into a program, the views are there from its start; loaded as the
// module, they are there once it is loaded.
[[maybe_unused]] static const bool provided = (WebViewModule::provide(EngineWebViews::instance()), true);

extern "C" Q_DECL_EXPORT WebViewModule *fg_webViewModule()
{
    return EngineWebViews::instance();
}
