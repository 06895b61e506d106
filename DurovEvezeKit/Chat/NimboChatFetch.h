#pragma once
#include "NimboChatMessage.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <functional>

class QWebSocket;

// A one-time load of a chat room's messages over its own platform chat socket:
// open, wait for the ready frame, ask for the history, report it, close. Lives
// on the main thread and deletes itself once it has ended; the socket is closed
// on every ending and the completion runs exactly once, queued.
class NimboChatFetch : public QObject {
    Q_OBJECT
public:
    struct Timing {
        int timeoutMs = 8000;    // whole exchange, counted from the start
        int closeGraceMs = 2000; // how long a closing handshake may take before the socket is dropped
    };
    using Completion = std::function<void(const QList<NimboChatMessage> &)>;

    static void start(const QUrl &url, const QString &token, const QString &roomId, const QString &agentAccountId,
                      const Timing &timing, Completion completion);

private:
    NimboChatFetch(const QString &token, const QString &roomId, const QString &agentAccountId, const Timing &timing,
                   Completion completion);
    void open(const QUrl &url);
    void handleFrame(const QByteArray &bytes);
    void readFailed(const QString &description);
    void finish(const QList<NimboChatMessage> &messages);

    QString m_token;
    QString m_roomId;
    QString m_agentAccountId;
    Timing m_timing;
    Completion m_completion;
    QPointer<QWebSocket> m_socket;
    QTimer m_timeout;
    bool m_finished = false;
};
