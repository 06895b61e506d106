#include "BridgedWebPage.h"

#include "Log.h"
#include "PageDataSocket.h"
#include "PageMessageQueue.h"
#include "Paths.h"
#include "Text.h"
#include "WebViewModule.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QWebChannel>
#include <QWebEngineSettings>

#include <csignal>
#include <sys/types.h>
#include <ctime>
#include <unistd.h>

// The object the page script reaches over the channel; it only forwards.
class BridgedWebPageEndpoint : public QObject {
    Q_OBJECT
public:
    explicit BridgedWebPageEndpoint(BridgedWebPage *page)
        : QObject(page)
        , m_page(page)
    {
    }
    Q_INVOKABLE void post(const QString &handlerName, const QString &json) { m_page->deliver(handlerName, json); }
    // One part of a large message; the page sends the next once this returns.
    Q_INVOKABLE bool postPart(const QString &handlerName, qint64 id, const QString &part, bool last)
    {
        return m_page->deliverPart(handlerName, id, part, last);
    }
    // Where a large message may go instead. The page asks before each one, so
    // the answer also tells it that everything it posted before has arrived;
    // `fresh` when it has no connection there (first use, a reload, a
    // connection lost), as each address lets one connection in.
    Q_INVOKABLE QString dataSocketAddress(bool fresh) { return m_page->dataSocketAddress(fresh); }

private:
    BridgedWebPage *m_page;
};

namespace {
const char *const endpointName = "fgScriptMessages";

QString channelLibrary()
{
    QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (!file.open(QIODevice::ReadOnly)) {
        Log::line(QStringLiteral("BridgedWebPage"), QStringLiteral("qwebchannel.js is missing"));
        return {};
    }
    return QString::fromUtf8(file.readAll());
}
} // namespace

BridgedWebPage::BridgedWebPage(const QStringList &handlerNames, QObject *parent, int partLength)
    : QWebEnginePage(parent)
    , m_handlerNames(handlerNames)
{
    m_queue = new PageMessageQueue(this);
    m_channel = new QWebChannel(this);
    m_channel->registerObject(QString::fromLatin1(endpointName), new BridgedWebPageEndpoint(this));
    setWebChannel(m_channel);

    runFirst(QStringLiteral("fg-message-handlers"),
             channelLibrary() + QLatin1Char('\n') + handlerScript(handlerNames, partLength));
    if (WebViewModule::soundWorkaround())
        runFirst(QStringLiteral("fg-microphone"), microphoneScript());

    settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
    connect(this, &QWebEnginePage::featurePermissionRequested, this, &BridgedWebPage::answerPermission);
    // Connected before any view's own handlers, which ask endedUnanswered().
    connect(this, &QWebEnginePage::loadStarted, this, [this] {
        m_rendererEnded = false;
        m_endedUnanswered = false;
    });
    connect(this, &QWebEnginePage::renderProcessTerminated, this, [this] {
        m_rendererEnded = true;
        m_mediaAsk = 0;
    });
}

BridgedWebPage::~BridgedWebPage()
{
    delete m_dataSocket;
}

const QStringList &BridgedWebPage::handOverEvents()
{
    static const QStringList events{QStringLiteral("recordingComplete"), QStringLiteral("recordingSound")};
    return events;
}

bool BridgedWebPage::isHandOver(const QJsonValue &body)
{
    const QJsonValue event = body.toObject().value(QStringLiteral("event"));
    return event.isString() && handOverEvents().contains(event.toString());
}

QString BridgedWebPage::dataSocketAddress(bool fresh)
{
    if (!m_dataSocketEnabled)
        return {};
    if (!m_dataSocket) {
        m_dataSocket = new PageDataSocket(
            [this](const QString &handlerName, qint64 id, QByteArray json) {
                deliverWhole(handlerName, id, std::move(json));
            },
            this);
    }
    return fresh ? m_dataSocket->renewAddress() : m_dataSocket->address();
}

void BridgedWebPage::loadPage(const QString &html, const QUrl &baseUrl)
{
    m_baseUrl = baseUrl;
    setHtml(withScriptsFirst(html, QStringList{engineClockScript()} + m_firstSources), baseUrl);
}

bool BridgedWebPage::runsFirst(const QString &name) const
{
    return m_firstNames.contains(name);
}

QString BridgedWebPage::withScriptsFirst(const QString &html, const QStringList &scripts)
{
    if (scripts.isEmpty())
        return html;
    static const QRegularExpression scriptEnd(QStringLiteral("</(script)"), QRegularExpression::CaseInsensitiveOption);
    QString elements;
    for (QString source : scripts) {
        // Nothing in a script may end its element or open a comment in it:
        // "<\/" and "<\!" read as "</" and "<!" in its strings, regular expressions
        // and comments.
        source.replace(scriptEnd, QStringLiteral("<\\/\\1"));
        source.replace(QStringLiteral("<!--"), QStringLiteral("<\\!--"));
        elements += QStringLiteral("<script>") + source + QStringLiteral("\n</script>");
    }
    static const QRegularExpression head(QStringLiteral("<head(\\s[^>]*)?>"), QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression root(QStringLiteral("<html(\\s[^>]*)?>"), QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression doctype(QStringLiteral("^\\s*<!doctype[^>]*>"),
                                            QRegularExpression::CaseInsensitiveOption);
    for (const QRegularExpression *opening : {&head, &root, &doctype}) {
        const QRegularExpressionMatch match = opening->match(html);
        if (match.hasMatch())
            return QString(html).insert(match.capturedEnd(), elements);
    }
    return elements + html;
}

void BridgedWebPage::evaluate(const QString &script)
{
    runJavaScript(script);
}

void BridgedWebPage::stopMedia(const QString &script, int answerMs)
{
    const quint64 ask = ++m_lastMediaAsk;
    m_mediaAsk = ask;
    // The answer is the page's own `true`: the engine answers a page that
    // goes with an empty value. A script error still counts as an answer, the
    // page being alive to give it.
    // The engine answers what is still pending from its own teardown, after
    // this page's part of the object is gone but before a QPointer would
    // tell: the token dies with this page's members.
    QPointer<BridgedWebPage> self(this);
    runJavaScript(QStringLiteral("(function () { try { ") + script
                      + QStringLiteral("; } catch (e) {} return true; })()"),
                  [self, alive = std::weak_ptr<const bool>(m_alive), ask](const QVariant &answer) {
                      if (!alive.expired() && self && self->m_mediaAsk == ask && answer.toBool())
                          self->m_mediaAsk = 0;
                  });
    // To the millisecond: a coarse timer may fire a twentieth of its time late.
    QTimer::singleShot(std::max(0, answerMs), Qt::PreciseTimer, this, [this, ask, answerMs] {
        if (m_mediaAsk != ask)
            return;
        m_mediaAsk = 0;
        Log::line(QStringLiteral("BridgedWebPage"),
                  QStringLiteral("the page did not stop its camera and microphone within %1 ms; its renderer is ended")
                      .arg(answerMs));
        endRenderer();
    });
}

namespace {
// The parent of process `pid`, from /proc; 0 when it cannot be read.
qint64 parentOf(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.readAll();
    // The name, in parentheses, may hold spaces and parentheses itself.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 1 ? fields.at(1).toLongLong() : 0;
}
} // namespace

void BridgedWebPage::endRenderer()
{
    const qint64 pid = renderProcessPid();
    if (m_rendererEnded || pid <= 1)
        return;
    // The engine starts its renderers from a helper of its own (the zygote):
    // a process id that no longer leads back here names someone else's process.
    const qint64 self = ::getpid();
    bool ours = false;
    for (qint64 p = parentOf(pid), hops = 0; p > 1 && hops < 4 && !ours; p = parentOf(p), ++hops)
        ours = p == self;
    if (!ours) {
        Log::line(QStringLiteral("BridgedWebPage"),
                  QStringLiteral("the page's renderer %1 is not one of this program's processes; left alone").arg(pid));
        return;
    }
    m_endedUnanswered = true;
    // A stopped process takes no other signal until it runs again.
    ::kill(pid_t(pid), SIGKILL);
}

QString BridgedWebPage::jsString(const QString &text)
{
    QString out;
    out.reserve(text.size() + 2);
    out += QLatin1Char('"');
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '"': out += QStringLiteral("\\\""); break;
        case '\\': out += QStringLiteral("\\\\"); break;
        case '\n': out += QStringLiteral("\\n"); break;
        case '\r': out += QStringLiteral("\\r"); break;
        case '\t': out += QStringLiteral("\\t"); break;
        case '<': out += QStringLiteral("\\u003c"); break;
        case '>': out += QStringLiteral("\\u003e"); break;
        case '&': out += QStringLiteral("\\u0026"); break;
        case '\'': out += QStringLiteral("\\u0027"); break;
        case 0x2028: out += QStringLiteral("\\u2028"); break;
        case 0x2029: out += QStringLiteral("\\u2029"); break;
        default:
            if (c.unicode() < 0x20)
                out += QString::asprintf("\\u%04x", unsigned(c.unicode()));
            else
                out += c;
        }
    }
    out += QLatin1Char('"');
    return out;
}

QString BridgedWebPage::microphoneScript()
{
    // With any of the engine's sound processing on, the engine captures in
    // 10 ms buffers whatever its buffer size; on PulseAudio it pauses after
    // each of them with its sound client locked, and two pages recording from
    // a microphone that delivers in large pieces starve the engine's audio
    // thread (see WebViewModule::audioBufferFrames). Without processing the
    // capture takes the engine's larger buffer. Only injected where that can
    // happen (WebViewModule::soundWorkaround()).
    return QStringLiteral(R"JS((function () {
  var devices = navigator.mediaDevices;
  if (!devices || !devices.getUserMedia) return;
  var getUserMedia = devices.getUserMedia.bind(devices);
  var unprocessed = { echoCancellation: false, noiseSuppression: false, autoGainControl: false };
  devices.getUserMedia = function (constraints) {
    if (constraints && constraints.audio) {
      var audio = Object.assign(constraints.audio === true ? {} : Object.assign({}, constraints.audio), unprocessed);
      // A preferred set may not ask for processing back.
      delete audio.advanced;
      constraints = Object.assign({}, constraints, { audio: audio });
    }
    return getUserMedia(constraints);
  };
})();
)JS");
}

void BridgedWebPage::addRecordingScript()
{
    runFirst(QStringLiteral("fg-page-recording"), recordingScript());
}

void BridgedWebPage::runFirst(const QString &name, const QString &source)
{
    // Not the engine's own first-run scripts: now and then (a new page made
    // just after another page's renderer was ended and its page closed, on a
    // busy machine) the engine runs none of a new page's in its document,
    // which then never speaks to the program. The pages are ours: their text
    // carries these scripts itself.
    m_firstNames << name;
    m_firstSources << source;
}

QString BridgedWebPage::recordingScript()
{
    const QString path = QDir(Paths::resources()).filePath(QStringLiteral("page-recording.js"));
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        if (std::optional<QString> text = Text::decodeUtf8Strict(file.readAll()))
            return *text;
    }
    Log::line(QStringLiteral("BridgedWebPage"), path + QStringLiteral(" cannot be read: pages record no sound"));
    // The program still hears of each recording the page was given, so that
    // nothing waits for sound that cannot come.
    return QStringLiteral(R"JS(window.PageRecording = {
  create: function () { return { chunks: [], at: 0, rate: 48000, frames: 0, startedAt: null, mutes: [], muteFrom: null }; },
  start: function () { return new Error("the recording script is missing"); },
  stop: function () {},
  take: function () { return []; },
  heldFrames: function () { return 0; },
  noteMute: function () {}
};
)JS");
}

QString BridgedWebPage::engineClockScript()
{
    // The wall clock read between two readings of the monotonic one, so that
    // neither reading waits on the other by more than the pair takes.
    timespec before{}, wall{}, after{};
    ::clock_gettime(CLOCK_MONOTONIC, &before);
    ::clock_gettime(CLOCK_REALTIME, &wall);
    ::clock_gettime(CLOCK_MONOTONIC, &after);
    const auto ms = [](const timespec &t) { return double(t.tv_sec) * 1000.0 + double(t.tv_nsec) / 1e6; };
    const double ahead = ms(wall) - (ms(before) + ms(after)) / 2;
    return QStringLiteral("window.fgWallAheadOfEngineMs = %1;").arg(ahead, 0, 'f', 3);
}

QString BridgedWebPage::handlerScript(const QStringList &handlerNames, int partLength)
{
    QStringList names;
    for (const QString &n : handlerNames)
        names << jsString(n);
    QStringList events;
    for (const QString &e : handOverEvents())
        events << jsString(e);
    // Handlers exist before any page script runs; messages posted before the
    // channel is up wait in order and go out as soon as it is. A message that
    // hands data over goes by the page's data socket whatever its length (a
    // recording's pieces come every second: the GUI thread's channel would
    // carry their text), and so that nothing overtakes it, what the page
    // posts meanwhile waits until the program says the message has its place
    // in line; its long strings are never copied whole, only sent a slice at
    // a time. Any other long message (or one with a long string in it)
    // crosses the channel in parts. Without that socket a message that hands
    // data over crosses the channel, in parts a few at a time (each taken
    // part lets the next go) where it is long; so does one whose socket does
    // not open in time.
    return QStringLiteral(R"JS((function () {
  var names = [%1];
  var partLength = %3;
  var partsInFlight = %4;
  var socketBuffer = %5;
  var openTimeout = %6;
  var handOverEvents = [%7];
  var queue = [];
  var target = null;
  var sending = false;
  var nextId = Math.floor(Math.random() * 0x7fffffff) * 0x100000;
  var marker = '\u0000fg-long-' + Math.random().toString(36).slice(2) + '-';
  var encoder = new TextEncoder();
  var socket = null;
  var socketUnusable = false;
  var awaiting = null;
  // A slice never ends between the two halves of a surrogate pair.
  function sliceEnd(text, offset) {
    var end = Math.min(text.length, offset + partLength);
    if (end < text.length && end - offset > 1 && (text.charCodeAt(end - 1) & 0xFC00) === 0xD800) end--;
    return end;
  }
  function wholeJson(m) {
    var json = m.json;
    m.long.forEach(function (text, i) {
      json = json.replace(JSON.stringify(marker + i), function () { return JSON.stringify(text); });
    });
    return json;
  }
  // The JSON text as pieces: [text, whether it is a long string to escape].
  function pieces(m) {
    var out = [], rest = m.json;
    m.long.forEach(function (text, i) {
      var key = JSON.stringify(marker + i), at = rest.indexOf(key);
      out.push([rest.substring(0, at) + '"', false], [text, true]);
      rest = '"' + rest.substring(at + key.length);
    });
    out.push([rest, false]);
    return out;
  }
  function sendParts(name, json, id, done) {
    var offset = 0;
    var inFlight = 0;
    function fill() {
      while (offset < json.length && inFlight < partsInFlight) {
        var end = sliceEnd(json, offset);
        var part = json.substring(offset, end);
        offset = end;
        ++inFlight;
        target.postPart(name, id, part, offset >= json.length, taken);
      }
    }
    function taken() {
      --inFlight;
      if (offset < json.length) { fill(); return; }
      if (inFlight > 0) return;
      json = null;
      done();
    }
    fill();
  }
  function sendOverSocket(ws, m, id, done, failed) {
    var list = pieces(m), index = 0, offset = 0, bytes = 0;
    awaiting = { id: id, done: done, failed: failed, ws: ws };
    // The length it will have, exact for text in ASCII without escapes (a
    // recording's Base64), so the program can set its memory aside at once.
    list.forEach(function (p) { bytes += p[0].length; });
    ws.send(JSON.stringify({ start: id, handler: m.name, bytes: bytes }));
    function fill() {
      if (socket !== ws) return;
      while (index < list.length && ws.bufferedAmount < socketBuffer) {
        var text = list[index][0], end = sliceEnd(text, offset);
        var slice = text.substring(offset, end);
        if (list[index][1]) slice = JSON.stringify(slice).slice(1, -1);
        if (slice.length) ws.send(encoder.encode(slice));
        offset = end;
        if (offset >= text.length) { ++index; offset = 0; }
      }
      if (index < list.length) { setTimeout(fill, 2); return; }
      list = null;
      ws.send(JSON.stringify({ end: id }));
    }
    fill();
  }
  // then(ws) once open; then(null, true) when it did not open in time (the
  // port kept busy), then(null) when it cannot open.
  function openSocket(address, then) {
    var ws;
    try { ws = new WebSocket(address); } catch (e) { then(null); return; }
    ws.binaryType = 'arraybuffer';
    var opened = false, settled = false;
    function settle(result, late) {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      then(result, late);
    }
    var timer = setTimeout(function () {
      settle(null, true);
      try { ws.close(); } catch (e) {}
    }, openTimeout);
    ws.onopen = function () {
      if (settled) { ws.close(); return; }
      opened = true;
      socket = ws;
      settle(ws);
    };
    ws.onmessage = function (e) {
      var a;
      try { a = JSON.parse(e.data); } catch (x) { return; }
      if (awaiting && a && a.ack === awaiting.id) { var w = awaiting; awaiting = null; w.done(); }
    };
    ws.onclose = function () {
      if (!opened) { settle(null); return; }
      if (socket === ws) socket = null;
      if (awaiting && awaiting.ws === ws) { var w = awaiting; awaiting = null; w.failed(); }
    };
  }
  function sendLong(m) {
    var id = ++nextId;
    function finished() { sending = false; pump(); }
    function inParts() {
      if (m.length > partLength) { sendParts(m.name, wholeJson(m), id, finished); return; }
      target.post(m.name, m.json);
      finished();
    }
    if (!m.handOver) { inParts(); return; }
    function over(ws, late) {
      // A socket that was only slow to open is tried again for the next message.
      if (!ws) { socketUnusable = socketUnusable || !late; inParts(); return; }
      sendOverSocket(ws, m, id, finished, inParts);
    }
    // An address lets one connection in: without a connection of its own
    // (at first, after a reload, once it has closed) the page asks for a new one.
    function ask(fresh) {
      target.dataSocketAddress(fresh, function (address) {
        if (!address || socketUnusable) { inParts(); return; }
        if (socket && socket.url === address) { over(socket); return; }
        if (!fresh) { ask(true); return; }
        openSocket(address, over);
      });
    }
    ask(!socket);
  }
  function pump() {
    while (target && !sending && queue.length) {
      var m = queue.shift();
      if (m.handOver || m.length > partLength) { sending = true; sendLong(m); } else target.post(m.name, m.json);
    }
  }
  function send(name, body) {
    var long = [], length = 0, json;
    try {
      json = JSON.stringify(body === undefined ? null : body, function (key, value) {
        if (typeof value !== 'string' || value.length <= partLength) return value;
        long.push(value);
        length += value.length;
        return marker + (long.length - 1);
      });
    } catch (e) { return; }
    if (json === undefined) json = 'null';
    var handOver = body !== null && typeof body === 'object' && typeof body.event === 'string'
                   && handOverEvents.indexOf(body.event) >= 0;
    queue.push({ name: name, json: json, long: long, length: json.length + length, handOver: handOver });
    pump();
  }
  window.webkit = window.webkit || {};
  window.webkit.messageHandlers = window.webkit.messageHandlers || {};
  names.forEach(function (name) {
    window.webkit.messageHandlers[name] = { postMessage: function (body) { send(name, body); } };
  });
  var tries = 0;
  function connect() {
    if (typeof qt === 'undefined' || !qt.webChannelTransport || typeof QWebChannel === 'undefined') {
      if (++tries < 500) setTimeout(connect, 10);
      return;
    }
    new QWebChannel(qt.webChannelTransport, function (channel) {
      target = channel.objects[%2];
      pump();
    });
  }
  connect();
})();
)JS")
        .arg(names.join(QLatin1Char(',')), jsString(QString::fromLatin1(endpointName)),
             QString::number(std::max(1, partLength)), QString::number(partsInFlight),
             QString::number(socketBufferBytes), QString::number(socketOpenTimeoutMs), events.join(QLatin1Char(',')));
}

void BridgedWebPage::deliver(const QString &handlerName, const QString &json)
{
    if (!m_handlerNames.contains(handlerName))
        return;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray("[") + json.toUtf8() + QByteArray("]"));
    if (!doc.isArray() || doc.array().size() != 1)
        return;
    const QJsonValue body = doc.array().at(0);
    // Behind a large message still being parsed, a message waits its turn.
    if (!m_queue->isIdle()) {
        QPointer<BridgedWebPage> self(this);
        m_queue->post([self, handlerName, body] {
            if (self)
                emit self->messageReceived(handlerName, body, PageTexts());
        });
        return;
    }
    emit messageReceived(handlerName, body, PageTexts());
}

bool BridgedWebPage::deliverPart(const QString &handlerName, qint64 id, const QString &part, bool last)
{
    if (!m_handlerNames.contains(handlerName))
        return false;
    if (id != m_partsId || handlerName != m_partsHandler) {
        // A new message; the rest of an unfinished one is dropped.
        m_partsId = id;
        m_partsHandler = handlerName;
        m_parts = QByteArray("[");
    }
    m_parts += part.toUtf8();
    if (!last)
        return true;
    QByteArray json = std::move(m_parts);
    json += ']';
    m_parts = QByteArray();
    m_partsId = 0;
    m_partsHandler.clear();
    ++m_messagesInParts;
    deliverParsed(handlerName, id, std::move(json));
    return true;
}

void BridgedWebPage::deliverWhole(const QString &handlerName, qint64 id, QByteArray json)
{
    // Its place in line is taken before the page hears it may post on.
    if (m_handlerNames.contains(handlerName)) {
        ++m_messagesBySocket;
        deliverParsed(handlerName, id, std::move(json), true);
    }
    if (m_dataSocket)
        m_dataSocket->acknowledge(id);
}

void BridgedWebPage::deliverParsed(const QString &handlerName, qint64 id, QByteArray json, bool handOverOnly)
{
    if (std::find(m_largeIds.begin(), m_largeIds.end(), id) != m_largeIds.end())
        return;
    m_largeIds.push_back(id);
    if (m_largeIds.size() > 32)
        m_largeIds.pop_front();
    QPointer<BridgedWebPage> self(this);
    m_queue->postPrepared([self, handlerName, handOverOnly,
                           json = std::move(json)]() mutable -> PageMessageQueue::Delivery {
        std::optional<PageMessage> message = PageTexts::parseMessage(std::move(json));
        if (!message)
            return {};
        // The data socket only hands data over: what posts, opens or ends
        // something is taken from the page's channel alone.
        if (handOverOnly && !isHandOver(message->body))
            return {};
        return [self, handlerName, message = std::move(*message)] {
            if (self)
                emit self->messageReceived(handlerName, message.body, message.texts);
        };
    });
}

bool BridgedWebPage::isSameOrigin(const QUrl &baseUrl, const QUrl &origin)
{
    if (!baseUrl.isValid() || baseUrl.host().isEmpty())
        return false;
    const auto port = [](const QUrl &u) {
        return u.port(u.scheme() == QLatin1String("https") ? 443 : u.scheme() == QLatin1String("http") ? 80 : -1);
    };
    return origin.scheme() == baseUrl.scheme() && origin.host() == baseUrl.host() && port(origin) == port(baseUrl);
}

void BridgedWebPage::answerPermission(const QUrl &origin, QWebEnginePage::Feature feature)
{
    const bool media = feature == MediaAudioCapture || feature == MediaVideoCapture
        || feature == MediaAudioVideoCapture;
    setFeaturePermission(origin, feature, media && isSameOrigin(m_baseUrl, origin) ? PermissionGrantedByUser
                                                                        : PermissionDeniedByUser);
}

bool BridgedWebPage::acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame)
{
    Q_UNUSED(url);
    if (!isMainFrame)
        return true;
    if (!m_loadedOnce) {
        m_loadedOnce = true;
        return true;
    }
    return type == NavigationTypeReload;
}

#include "BridgedWebPage.moc"
