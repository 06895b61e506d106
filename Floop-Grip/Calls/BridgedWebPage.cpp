/*
 * Hosts a web page and carries its script's messages to C++ as messageReceived signals. On
 * construction it injects a script that gives the page a messageHandlers object and registers an
 * endpoint on a web channel. A posted body becomes JSON in the page, crosses whole or in parts,
 * and is parsed back into a QJsonValue here. Large messages are finished through the message
 * queue, and small ones join it while it is busy, so order is kept. Permission requests are
 * answered against the base URL given to loadPage.
 */
#include "BridgedWebPage.h"

#include "Log.h"
#include "PageMessageQueue.h"

#include <QFile>
#include <QPointer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QWebChannel>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>

// The object the page script reaches over the channel; it only forwards.
class BridgedWebPageEndpoint : public QObject {
    Q_OBJECT
public:
    // The page is also the QObject parent, so it deletes the endpoint.
    explicit BridgedWebPageEndpoint(BridgedWebPage *page)
        : QObject(page)
        , m_page(page)
    {
    }
    Q_INVOKABLE void post(const QString &handlerName, const QString &json) { m_page->deliver(handlerName, json); }
    // One part of a large message; the page sends the next once this returns.
    Q_INVOKABLE bool postPart(const QString &handlerName, int id, const QString &part, bool last)
    {
        return m_page->deliverPart(handlerName, id, part, last);
    }

private:
    // Not owned; the endpoint is a child of this page.
    BridgedWebPage *m_page;
};

namespace {
// Must be the same on both sides: the channel registers the endpoint under this name and the page
// script looks it up by it.
const char *const endpointName = "fgScriptMessages";

// Gives the text that defines QWebChannel for the page, or an empty string, after a log line, when
// the resource can't be opened.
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

    QWebEngineScript script;
    script.setName(QStringLiteral("fg-message-handlers"));
    // Runs before the page's own scripts, so they find the handlers already in place.
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    // The page's own scripts run in this world; in an isolated one they would not see
    // window.webkit.
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    // The library comes first because the handler script uses QWebChannel. Without the library the
    // handlers still exist, but their messages stay queued in the page.
    script.setSourceCode(channelLibrary() + QLatin1Char('\n') + handlerScript(handlerNames, partLength));
    scripts().insert(script);

    // Lets the page start sound and video without a click from the user first.
    settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
    connect(this, &QWebEnginePage::featurePermissionRequested, this, &BridgedWebPage::answerPermission);
}

BridgedWebPage::~BridgedWebPage() = default;

void BridgedWebPage::loadPage(const QString &html, const QUrl &baseUrl)
{
    // Kept because answerPermission compares each requesting origin with it.
    m_baseUrl = baseUrl;
    setHtml(html, baseUrl);
}

void BridgedWebPage::evaluate(const QString &script)
{
    runJavaScript(script);
}

// Returns the text as a JavaScript literal, its double quotes included. Escaping the angle
// brackets, ampersand and single quote as well lets the literal stand inside HTML too, where a raw
// < could begin a closing script tag.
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
        // JavaScript before ES2019 takes this and the next character as line ends, which may not
        // stand raw in a string literal.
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

// Fills the page script with the handler names, endpoint name and part sizes. JSON no longer than
// partLength goes through post, longer JSON through postPart: with partLength 4, a text of 10
// units goes as 4, 4 and 2, the third marked last. A partLength below 1 is raised to 1, since the
// offset would otherwise never advance. An undefined body is sent as null, and one that
// JSON.stringify throws on is dropped. The script looks for the channel every 10 ms and gives up
// after 500 tries, about 5 seconds.
QString BridgedWebPage::handlerScript(const QStringList &handlerNames, int partLength)
{
    QStringList names;
    for (const QString &n : handlerNames)
        names << jsString(n);
    // Handlers exist before any page script runs; messages posted before the
    // channel is up wait in order and go out as soon as it is. A long message
    // goes in parts, a few at a time (each taken part lets the next go), and
    // what the page posts meanwhile waits behind it.
    return QStringLiteral(R"JS((function () {
  var names = [%1];
  var partLength = %3;
  var partsInFlight = %4;
  var queue = [];
  var target = null;
  var sending = false;
  var nextId = 0;
  function sendParts(name, json) {
    sending = true;
    var id = ++nextId;
    var offset = 0;
    var inFlight = 0;
    function fill() {
      while (offset < json.length && inFlight < partsInFlight) {
        var end = Math.min(json.length, offset + partLength);
        // A part never ends between the two halves of a surrogate pair.
        if (end < json.length && end - offset > 1 && (json.charCodeAt(end - 1) & 0xFC00) === 0xD800) end--;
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
      sending = false;
      pump();
    }
    fill();
  }
  function pump() {
    while (target && !sending && queue.length) {
      var m = queue.shift();
      if (m[1].length > partLength) sendParts(m[0], m[1]); else target.post(m[0], m[1]);
    }
  }
  function send(name, body) {
    var json;
    try { json = JSON.stringify(body === undefined ? null : body); } catch (e) { return; }
    if (json === undefined) json = 'null';
    queue.push([name, json]);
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
             QString::number(std::max(1, partLength)), QString::number(partsInFlight));
}

void BridgedWebPage::deliver(const QString &handlerName, const QString &json)
{
    // Page script can call the endpoint with a name of its own choosing, so the name is checked
    // here too.
    if (!m_handlerNames.contains(handlerName))
        return;
    // The brackets let a bare value such as null or a string parse as a document. The size check
    // then refuses empty text, which gives no element, and text such as 1,2, which gives two.
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray("[") + json.toUtf8() + QByteArray("]"));
    if (!doc.isArray() || doc.array().size() != 1)
        return;
    const QJsonValue body = doc.array().at(0);
    // Behind a large message still being parsed, a message waits its turn.
    if (!m_queue->isIdle()) {
        // The queued call may run after the page is deleted; the guarded pointer then reads null
        // and nothing is emitted.
        QPointer<BridgedWebPage> self(this);
        m_queue->post([self, handlerName, body] {
            if (self)
                emit self->messageReceived(handlerName, body);
        });
        return;
    }
    emit messageReceived(handlerName, body);
}

// Collects the parts of one message in the order they arrive and, on the last, hands the whole
// text to the queue to be parsed. Only one message is gathered at a time, which suits the page
// script: it sends nothing else until all parts of the current message are taken.
bool BridgedWebPage::deliverPart(const QString &handlerName, int id, const QString &part, bool last)
{
    if (!m_handlerNames.contains(handlerName))
        return false;
    if (id != m_partsId || handlerName != m_partsHandler) {
        // A new message; the rest of an unfinished one is dropped.
        m_partsId = id;
        m_partsHandler = handlerName;
        m_parts = QByteArray("[");
    }
    // Each part is converted to UTF-8 by itself, which is why the page avoids cutting between the
    // halves of a surrogate pair: a lone half would not survive the conversion.
    m_parts += part.toUtf8();
    if (!last)
        return true;
    QByteArray json = std::move(m_parts);
    json += ']';
    m_parts = QByteArray();
    // The page script numbers its messages from 1, so 0 matches none of them and the next first
    // part starts afresh.
    m_partsId = 0;
    m_partsHandler.clear();
    QPointer<BridgedWebPage> self(this);
    // The first function parses and returns the second, which emits. Text that doesn't parse to
    // exactly one value returns an empty delivery.
    m_queue->postPrepared([self, handlerName, json = std::move(json)]() mutable -> PageMessageQueue::Delivery {
        const QJsonDocument doc = QJsonDocument::fromJson(json);
        // Frees the text once it is parsed, so a large message is not held both as text and as
        // values until delivery.
        json = QByteArray();
        if (!doc.isArray() || doc.array().size() != 1)
            return {};
        const QJsonValue body = doc.array().at(0);
        return [self, handlerName, body] {
            if (self)
                emit self->messageReceived(handlerName, body);
        };
    });
    return true;
}

// Compares scheme, host and port. A base URL that is invalid or has no host matches nothing.
bool BridgedWebPage::isSameOrigin(const QUrl &baseUrl, const QUrl &origin)
{
    if (!baseUrl.isValid() || baseUrl.host().isEmpty())
        return false;
    const auto port = [](const QUrl &u) {
        // A missing port counts as the scheme's default, so https with no port equals https with
        // port 443. For schemes other than http and https it is -1.
        return u.port(u.scheme() == QLatin1String("https") ? 443 : u.scheme() == QLatin1String("http") ? 80 : -1);
    };
    return origin.scheme() == baseUrl.scheme() && origin.host() == baseUrl.host() && port(origin) == port(baseUrl);
}

void BridgedWebPage::answerPermission(const QUrl &origin, QWebEnginePage::Feature feature)
{
    // Only microphone and camera requests can be granted, and only to the page's own origin; every
    // other feature is denied. The answer is given at once, without asking the user.
    const bool media = feature == MediaAudioCapture || feature == MediaVideoCapture
        || feature == MediaAudioVideoCapture;
    setFeaturePermission(origin, feature, media && isSameOrigin(m_baseUrl, origin) ? PermissionGrantedByUser
                                                                        : PermissionDeniedByUser);
}

// Lets the main frame make its first navigation and after that only reloads, so a clicked link or
// submitted form can't replace the page. Sub-frames navigate freely and don't use up the first
// load.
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
