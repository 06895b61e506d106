#pragma once
#include "PageTexts.h"

#include <QJsonValue>
#include <QStringList>
#include <QUrl>
#include <QWebEnginePage>
#include <deque>
#include <memory>

class PageDataSocket;
class PageMessageQueue;
class QWebChannel;

// A web page that speaks the script-message bridge the call and room pages are
// written for: a script injected before any page script defines
// `window.webkit.messageHandlers.<name>.postMessage(body)` for each handler
// name, carried to this object over a web channel. Bodies arrive as JSON values,
// in the order the page posted them. A message that hands data over
// (handOverEvents(): a recording's sound, in pieces while it records, and its
// end) goes, whatever its length, by a loopback data socket of this page's own
// (PageDataSocket), so its text never passes the GUI thread, and is parsed on a
// worker thread, its long strings handed on as raw bytes beside the body
// (PageTexts); where that socket cannot be had it crosses the channel (in
// parts, a few at a time, where it is long), as any other long message does.
// Only a message that hands data over is taken from that socket; every other
// message, and whatever posts, opens or ends something, comes by the channel
// alone.
//
// Media capture (camera, microphone) is granted to the page's own origin only;
// every other permission request is denied. The bridge and that grant are for
// our page alone, so once it has loaded the main frame never navigates elsewhere
// (reloads excepted). Where the engine's sound client could starve
// (WebViewModule::soundWorkaround()), the page's microphone comes without the
// engine's own sound processing (microphoneScript()).
class BridgedWebPage : public QWebEnginePage {
    Q_OBJECT
public:
    // Bodies whose JSON text is longer than this many characters cross in parts of this size.
    static constexpr int partChars = 1 << 20;
    // Parts on their way at once: enough to keep the crossing busy, few enough
    // that the GUI thread takes them one short turn at a time.
    static constexpr int partsInFlight = 4;
    // Bytes the page lets wait in its data socket before it pauses sending.
    static constexpr int socketBufferBytes = 4 << 20;
    // How long the page waits for its data socket to open before a message
    // crosses the web channel instead.
    static constexpr int socketOpenTimeoutMs = 5000;

    BridgedWebPage(const QStringList &handlerNames, QObject *parent = nullptr, int partLength = partChars);
    ~BridgedWebPage() override;

    QStringList handlerNames() const { return m_handlerNames; }

    // Whether messages that hand data over may take the data socket (on by
    // default); off, they cross the web channel.
    void setDataSocketEnabled(bool enabled) { m_dataSocketEnabled = enabled; }
    // The address the page's script connects its data socket to (opened on
    // first use); empty when the socket is off or could not listen. Each
    // address lets one connection in; `fresh` hands out a new one (ending the
    // connection the last one let in), for a page without a connection.
    QString dataSocketAddress(bool fresh = false);
    // The events (a body {"event": name, ...}) that hand data over: the only
    // messages taken from the data socket.
    static const QStringList &handOverEvents();
    static bool isHandOver(const QJsonValue &body);
    // How many large messages have crossed the web channel in parts.
    int messagesInParts() const { return m_messagesInParts; }
    // How many messages have come by the data socket.
    int messagesBySocket() const { return m_messagesBySocket; }

    // Loads the page text with `baseUrl` as its origin (an invalid URL loads it
    // without one). The scripts the page runs first (the message handlers, the
    // recording script...) go into the text itself, ahead of the page's own.
    void loadPage(const QString &html, const QUrl &baseUrl);
    // Whether the page runs the script named `name` (see runFirst()) first.
    bool runsFirst(const QString &name) const;
    // `html` with `scripts` put in as elements of their own, in order, before
    // any script of the page: right after the head's start tag, else the html
    // element's, else the doctype, else at the start.
    static QString withScriptsFirst(const QString &html, const QStringList &scripts);
    // Runs a script in the page without waiting for it; results and script errors are ignored.
    void evaluate(const QString &script);

    // How long a page has to answer stopMedia() before its renderer is ended:
    // short enough that the camera and microphone are free within 2 s of the
    // close that asked, the engine's own release after the end included
    // (about a second on a loaded machine), and still several times what a
    // running page takes to answer (0.02-0.12 s).
    static constexpr int mediaStopAnswerMs = 800;
    // Runs `script`, which stops the page's camera and microphone, and waits
    // for the page's answer. The devices are the engine's, held for the page
    // until its renderer lets them go: a renderer that is stopped or stuck
    // keeps them for as long as it is, so one that has not answered within
    // `answerMs` is ended (see endedUnanswered()).
    void stopMedia(const QString &script, int answerMs = mediaStopAnswerMs);
    // The page's renderer was ended by stopMedia() and the page has not begun
    // to load since.
    bool endedUnanswered() const { return m_endedUnanswered; }

    // A JavaScript string literal for any text, safe inside a <script> element
    // (no quote, backslash, line break or "</" can end the literal or the element).
    static QString jsString(const QString &text);
    // The injected script that defines the message handlers; bodies that hand
    // data over go by the data socket, others longer than `partLength`
    // characters in parts.
    static QString handlerScript(const QStringList &handlerNames, int partLength = partChars);
    // The injected script that has every microphone the page asks for taken
    // without the engine's echo cancellation, noise suppression and gain
    // control.
    static QString microphoneScript();
    // Has the page run the script the call and room pages record the
    // microphone with (resources/page-recording.js) before its own script.
    void addRecordingScript();
    // That script, read now; where it cannot be read, one with which a page's
    // recordings still start, end and are handed over, without sound.
    static QString recordingScript();
    // A script that tells the page, as it loads, how far the wall clock is
    // ahead of the monotonic one the engine stamps the microphone's sound on
    // (window.fgWallAheadOfEngineMs, in milliseconds).
    static QString engineClockScript();
    // Whether `origin` is the origin of `baseUrl` (scheme, host and port); never
    // for a base without a host.
    static bool isSameOrigin(const QUrl &baseUrl, const QUrl &origin);

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override;

signals:
    // One postMessage of the page, to a handler this page was made with. The
    // long strings of a large message are in `texts`, not in `body` (see PageTexts).
    void messageReceived(const QString &handlerName, const QJsonValue &body, const PageTexts &texts);

private:
    // Has the page's top frame run `source` before any of the page's own
    // scripts, in each document loadPage() loads (and each reload of it).
    void runFirst(const QString &name, const QString &source);
    friend class BridgedWebPageEndpoint;
    void deliver(const QString &handlerName, const QString &json);
    bool deliverPart(const QString &handlerName, qint64 id, const QString &part, bool last);
    void deliverWhole(const QString &handlerName, qint64 id, QByteArray json);
    // Queues a large message's JSON text (wrapped in [ ]) to be parsed on a worker.
    // `handOverOnly`: it came by the data socket.
    void deliverParsed(const QString &handlerName, qint64 id, QByteArray json, bool handOverOnly = false);
    void answerPermission(const QUrl &origin, QWebEnginePage::Feature feature);
    // Ends the page's renderer, by the process id the engine gives, when it is
    // still running and one of this process's own.
    void endRenderer();

    QStringList m_handlerNames;
    // What runFirst() was given, in order: names and sources.
    QStringList m_firstNames;
    QStringList m_firstSources;
    QWebChannel *m_channel = nullptr;
    PageMessageQueue *m_queue = nullptr;
    PageDataSocket *m_dataSocket = nullptr;
    bool m_dataSocketEnabled = true;
    int m_messagesInParts = 0;
    int m_messagesBySocket = 0;
    // Ids of the last large messages handed on: one the page sends again (its
    // socket closed before it heard the message had arrived) is not repeated.
    std::deque<qint64> m_largeIds;
    // The large message arriving in parts: its id, handler and JSON so far.
    qint64 m_partsId = 0;
    QString m_partsHandler;
    QByteArray m_parts;
    QUrl m_baseUrl;
    bool m_loadedOnce = false;
    // The last stopMedia() still waiting for its answer (0: none).
    quint64 m_mediaAsk = 0;
    quint64 m_lastMediaAsk = 0;
    bool m_rendererEnded = false;
    bool m_endedUnanswered = false;
    const std::shared_ptr<const bool> m_alive = std::make_shared<const bool>(true);
};
