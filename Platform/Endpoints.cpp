/*
 * Fills one record of addresses and keys from a table whose rows tie an environment variable to a
 * field and a fallback value. The record is built on the first request and then shared by the
 * whole process, with a mutex guarding the pointer to it. A reload puts a new record in its place
 * and keeps the old one allocated, so references handed out earlier stay valid but go on showing
 * the old values.
 */
#include "Endpoints.h"

#include <QList>
#include <QMutex>
#include <QMutexLocker>

const QList<Endpoints::Entry> &Endpoints::entries()
{
    // The member pointer lets a single loop fill the record, so a new setting needs both a field
    // in the struct and a row here; a field without a row stays empty.
    static const QList<Entry> list = {
        {"FG_PLATFORM_API_URL", &Endpoints::platformApi, "https://api.floopfloop.com", "platform REST API root"},
        {"FG_PLATFORM_WEB_URL", &Endpoints::platformWeb, "https://floopfloop.com", "platform web site (watch pages)"},
        {"FG_CHAT_SOCKET_URL", &Endpoints::chatSocket, "wss://api.floopfloop.com", "platform chat WebSocket root"},
        {"FG_PROGRAM_WEB_URL", &Endpoints::programWeb, "https://floop-grip.com", "program web site (update manifest)"},
        {"FG_SIGNALLING_URL", &Endpoints::signalling, "https://floop-grip.com", "signalling server and call/room pages"},
        {"FG_AUTH_URL", &Endpoints::authUrl, "https://auth.floopfloop.com", "sign-in service project URL"},
        {"FG_AUTH_ANON_KEY", &Endpoints::authAnonKey,
         "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
         "eyJpc3MiOiJmbG9vcC1ncmlwLWxvY2FsIiwicm9sZSI6ImFub24iLCJleHAiOjEwfQ."
         "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",
         "sign-in service anonymous key (placeholder: set the deployment's key)"},
        {"FG_TELEGRAM_API_URL", &Endpoints::telegramApi, "https://api.telegram.org", "Telegram Bot API"},
        {"FG_AGENT_SERVER_URL", &Endpoints::agentServer, "http://127.0.0.1:7778", "local agent server"},
        {"FG_DEVTOOLS_URL", &Endpoints::devTools, "http://127.0.0.1:9222", "agent browser DevTools endpoint"},
        {"FG_NODE_DOWNLOAD_URL", &Endpoints::nodeDownload, "https://nodejs.org", "Node.js distribution server"},
        {"FG_FFMPEG_DOWNLOAD_URL", &Endpoints::ffmpegDownload, "https://johnvansickle.com", "FFmpeg static build service"},
        {"FG_CHROMIUM_DOWNLOAD_URL", &Endpoints::chromiumDownload,
         "https://storage.googleapis.com/chromium-browser-snapshots", "Chromium snapshot builds"},
        {"FG_AGENT_ACCOUNT_ID", &Endpoints::agentAccountId, "5f0c6e2a-8d3b-4c71-9a4e-2b7d1e9f3c60",
         "platform user ID that receives agent notifications"},
    };
    return list;
}

Endpoints Endpoints::fromEnvironment()
{
    Endpoints e;
    for (const Entry &entry : entries()) {
        const QByteArray v = qgetenv(entry.variable);
        // A variable set to nothing counts as unset, so an empty value can't blank out a default.
        QString value = v.isEmpty() ? QString::fromUtf8(entry.defaultValue) : QString::fromUtf8(v);
        // Defaults and overrides are both trimmed, in rows that hold no URL too: "host//" becomes
        // "host", so a caller can append "/path" without doubling the slash.
        while (value.endsWith(QLatin1Char('/')))
            value.chop(1);
        e.*(entry.member) = value;
    }
    return e;
}

namespace {
QMutex &mutex()
{
    static QMutex m;
    return m;
}
Endpoints *&instance()
{
    static Endpoints *e = nullptr;
    return e;
}
// Replaced records stay alive (callers may still hold a reference to one) and
// stay listed until the process ends, so they remain reachable rather than lost.
QList<const Endpoints *> &retired()
{
    static auto *r = new QList<const Endpoints *>;
    return *r;
}
} // namespace

const Endpoints &Endpoints::current()
{
    QMutexLocker lock(&mutex());
    if (!instance())
        instance() = new Endpoints(fromEnvironment());
    // The reference is used after the lock is released, which works because a published record is
    // neither changed nor deleted.
    return *instance();
}

void Endpoints::reload()
{
    QMutexLocker lock(&mutex());
    // The old record is kept alive: callers may still hold a reference to it.
    if (instance())
        retired().append(instance());
    instance() = new Endpoints(fromEnvironment());
}
