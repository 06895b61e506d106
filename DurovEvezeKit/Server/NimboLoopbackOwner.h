#pragma once
#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

// Tells whether the process listening on a loopback port belongs to the current
// user, from the kernel's socket tables. Another user on the same machine can
// bind the agent server's port first; the platform token and wish commands must
// not go to such a listener.
class NimboLoopbackOwner {
public:
    enum class Verdict {
        Owned,        // every listener on the port is ours
        NoListener,   // nothing listens on the port
        OtherUser,    // a listener on the port belongs to another user
        Unverifiable, // not a loopback address, or the tables cannot be read
    };

    struct Result {
        Verdict verdict = Verdict::Unverifiable;
        uint ownerUid = 0;   // the foreign owner, for OtherUser
        QString reason;      // a sentence for the activity log; empty for Owned
        bool owned() const { return verdict == Verdict::Owned; }
    };

    struct Listener {
        QByteArray localAddress; // hex as the kernel prints it
        quint16 port = 0;
        uint uid = 0;
    };

    // Where the socket tables are read and whose listeners count as ours;
    // tests point these at fixture tables.
    QString procNetDir = QStringLiteral("/proc/net");
    uint uid = currentUid();

    // Checks the listener behind an http URL on 127.0.0.1, ::1 or localhost.
    Result check(const QUrl &url) const;
    // The same for a port, reading `<procNetDir>/tcp` and `tcp6`.
    Result checkPort(quint16 port) const;
    // Listening sockets of one table ("tcp" or "tcp6" format).
    static QList<Listener> parseTable(const QByteArray &text);
    static uint currentUid();
};
