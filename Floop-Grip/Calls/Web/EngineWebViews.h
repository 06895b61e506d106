#pragma once
#include "WebViewModule.h"

// The web views on the web engine: what the fg_webviews module (or a program
// that links the views directly) provides through WebViewModule.
class EngineWebViews final : public WebViewModule {
public:
    QWidget *createCallWebView(const QString &callID, CallManager *callManager, QWidget *parent) override;
    QWidget *createSfuRoomWebView(const QString &roomID, SfuRoomMode mode, const QString &hostName,
                                  const QString &hostFullName, const QString &hostAvatar, SfuRoomManager *roomManager,
                                  QWidget *parent) override;
    void startEngine() override;

    static EngineWebViews *instance();
};
