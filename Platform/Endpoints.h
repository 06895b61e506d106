#pragma once
#include <QString>
#include <QList>

// Every host, base URL and public key the program talks to. Each entry has a
// compiled-in default and one environment variable that overrides it; base URLs
// carry their scheme and no trailing slash.
struct Endpoints {
    QString platformApi;        // FG_PLATFORM_API_URL   platform REST API root
    QString platformWeb;        // FG_PLATFORM_WEB_URL   platform web site (watch pages)
    QString chatSocket;         // FG_CHAT_SOCKET_URL    platform chat WebSocket root
    QString programWeb;         // FG_PROGRAM_WEB_URL    program web site (update manifest)
    QString signalling;         // FG_SIGNALLING_URL     signalling server, base of call and room pages
    QString authUrl;            // FG_AUTH_URL           sign-in service project URL
    QString authAnonKey;        // FG_AUTH_ANON_KEY      sign-in service public (anonymous) key
    QString telegramApi;        // FG_TELEGRAM_API_URL   Telegram Bot API
    QString agentServer;        // FG_AGENT_SERVER_URL   local agent server
    QString devTools;           // FG_DEVTOOLS_URL       agent browser DevTools endpoint
    QString nodeDownload;       // FG_NODE_DOWNLOAD_URL  Node.js distribution server
    QString ffmpegDownload;     // FG_FFMPEG_DOWNLOAD_URL FFmpeg build service
    QString chromiumDownload;   // FG_CHROMIUM_DOWNLOAD_URL Chromium build service
    QString agentAccountId;     // FG_AGENT_ACCOUNT_ID   platform user receiving agent notifications

    struct Entry {
        const char *variable;
        QString Endpoints::*member;
        const char *defaultValue;
        const char *meaning;
    };
    static const QList<Entry> &entries();

    // The configuration in force (read from the environment on first use).
    static const Endpoints &current();
    // Re-reads the environment; for tests that point entries at fake servers.
    static void reload();
    static Endpoints fromEnvironment();
};
