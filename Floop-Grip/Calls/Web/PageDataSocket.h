#pragma once
#include <QByteArray>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

class QThread;
class PageDataSocketReceiver;
struct PageDataSocketToken;

// A loopback WebSocket, on a thread of its own, that takes the messages a page
// hands data over with (a recording's sound, a second at a time or a long
// recording's Base64 at once) so their text never passes the GUI thread, nor
// the web channel that runs there. Each message's text is held only until it
// is whole, then moved on. It listens on 127.0.0.1 only
// and lets in one connection for each random token, whose address the page
// learns through its own bridge: once that connection is in, nothing takes its
// place (a page that connects again asks its bridge for a new address). Anyone
// on this machine can connect to the port, so a connection is judged only once
// its whole request line is in (or it ends, or its time is up), the token is
// compared in constant time, and every wrong connection is cut the same way;
// those whose line is still to come are held only so many at once.
//
// What the page sends on its connection, in order: a text frame
// {"start": id, "handler": name, "bytes": n}, binary frames whose bytes
// together are the message's JSON text (UTF-8), and a text frame {"end": id}.
// "bytes", optional, is how long the text is expected to be: its memory is set
// aside at once (a longer text still arrives whole). acknowledge(id) answers
// {"ack": id}.
class PageDataSocket : public QObject {
    Q_OBJECT
public:
    // Receives one whole message on this object's thread: its handler name,
    // the page's id for it and its JSON text (the bytes are the handler's).
    using Handler = std::function<void(const QString &handlerName, qint64 id, QByteArray json)>;
    // A message longer than this is dropped unread.
    static constexpr qint64 maxMessageBytes = qint64(2) << 30;
    // Connections whose request line is not in yet are held at most this
    // many at once (the oldest goes to make room for a new one): an eighth of
    // this process's descriptors, within [8, 256].
    static int maxWaitingConnections();
    // How long a connection may take to send its request line when nothing needs its room.
    static constexpr int waitingMs = 30000;

    explicit PageDataSocket(Handler handler, QObject *parent = nullptr);
    ~PageDataSocket() override;

    // "ws://127.0.0.1:<port>/<token>", listening from the first call on;
    // empty when no port could be had.
    QString address();
    // A new token on the same port: the connection the last one let in is
    // ended, and the new address lets in one connection more. For the page
    // itself only (it asks through its bridge when it has no connection).
    QString renewAddress();
    // Tells the page that message `id` has its place in line.
    void acknowledge(qint64 id);

private:
    bool start();

    Handler m_handler;
    QThread *m_thread = nullptr;
    PageDataSocketReceiver *m_receiver = nullptr;
    std::shared_ptr<PageDataSocketToken> m_token;
    quint16 m_port = 0;
    QString m_address;
    bool m_failed = false;
};
