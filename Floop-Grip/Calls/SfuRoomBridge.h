#pragma once
#include <QObject>
#include <QString>

// The object the room page's script bridge talks to over the web channel: every
// `window.webkit.messageHandlers.sfuBridge.postMessage(body)` of the page arrives
// here as the handler name and the body as JSON text.
class SfuRoomBridge : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    Q_INVOKABLE void postMessage(const QString &handlerName, const QString &bodyJson);

    // The script injected into the page: the `window.webkit.messageHandlers.sfuBridge`
    // shim over the web channel, which queues messages until the channel is up.
    static QString injectedScript();
    // Name under which the bridge object is registered on the channel.
    static QString channelObjectName();

signals:
    void messageReceived(const QString &handlerName, const QString &bodyJson);
};
