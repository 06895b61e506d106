/*
 * Decides whether a loopback listener belongs to the expected user by reading the kernel's TCP
 * tables. check() reduces a URL to a port, checkPort() goes through the IPv4 and IPv6 tables, and
 * parseTable() turns their text into listening sockets. A single foreign listener settles the
 * verdict, and Owned needs at least one listener with a matching uid.
 */
#include "NimboLoopbackOwner.h"

#include <QFile>
#include <QHostAddress>
#include <unistd.h>

namespace {
constexpr int kListenState = 0x0A;

QString where(quint16 port)
{
    return QStringLiteral("loopback port %1").arg(port);
}
} // namespace

// Takes the effective id rather than the real one, since new sockets are owned by it.
uint NimboLoopbackOwner::currentUid()
{
    return static_cast<uint>(::geteuid());
}

QList<NimboLoopbackOwner::Listener> NimboLoopbackOwner::parseTable(const QByteArray &text)
{
    QList<Listener> out;
    const QList<QByteArray> lines = text.split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) { // the first line is the column header
        // simplified() collapses the column padding, so the fixed indexes hold; the empty text
        // after the last newline has too few columns and is skipped.
        const QList<QByteArray> cols = lines.at(i).simplified().split(' ');
        // sl local rem st tx:rx tr:when retrnsmt uid ...
        if (cols.size() < 8)
            continue;
        bool ok = false;
        if (cols.at(3).toInt(&ok, 16) != kListenState || !ok)
            continue;
        const QByteArray &local = cols.at(1);
        const qsizetype colon = local.lastIndexOf(':');
        if (colon <= 0)
            continue;
        Listener l;
        l.localAddress = local.left(colon);
        // State and port are hex while the uid is decimal: "0100007F:1E62" holds port 7778.
        l.port = static_cast<quint16>(local.mid(colon + 1).toUInt(&ok, 16));
        if (!ok)
            continue;
        l.uid = cols.at(7).toUInt(&ok);
        if (!ok)
            continue;
        out.append(l);
    }
    return out;
}

NimboLoopbackOwner::Result NimboLoopbackOwner::checkPort(quint16 port) const
{
    Result r;
    bool readAny = false;
    bool found = false;
    for (const char *table : {"tcp", "tcp6"}) {
        QFile f(procNetDir + QLatin1Char('/') + QLatin1String(table));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        readAny = true;
        // Every listener on the port counts, whatever address it bound: a
        // wildcard listener of another user would also receive our connection.
        for (const Listener &l : parseTable(f.readAll())) {
            if (l.port != port)
                continue;
            found = true;
            if (l.uid != uid) {
                r.verdict = Verdict::OtherUser;
                r.ownerUid = l.uid;
                r.reason = QStringLiteral("the listener on %1 belongs to another user (uid %2)")
                               .arg(where(port))
                               .arg(l.uid);
                // Returns at once, so a listener of ours on the same port cannot outweigh the
                // foreign one.
                return r;
            }
        }
    }
    // Unverifiable needs both opens to fail; one readable table is enough to reach the other
    // verdicts.
    if (!readAny) {
        r.verdict = Verdict::Unverifiable;
        r.reason = QStringLiteral("the owner of %1 cannot be checked").arg(where(port));
    } else if (!found) {
        r.verdict = Verdict::NoListener;
        r.reason = QStringLiteral("nothing listens on %1").arg(where(port));
    } else {
        r.verdict = Verdict::Owned;
    }
    return r;
}

NimboLoopbackOwner::Result NimboLoopbackOwner::check(const QUrl &url) const
{
    const QString host = url.host();
    // A host name leaves the address null, so "localhost" is compared as text; no name lookup
    // takes place.
    const QHostAddress address(host);
    const bool loopback = host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0
        || (!address.isNull() && address.isLoopback());
    const int port = url.port(url.scheme() == QLatin1String("https") ? 443 : 80);
    if (!loopback || port <= 0) {
        // The verdict stays at its default, Unverifiable.
        Result r;
        r.reason = QStringLiteral("%1 is not a loopback address, so its owner cannot be checked").arg(host);
        return r;
    }
    return checkPort(static_cast<quint16>(port));
}
