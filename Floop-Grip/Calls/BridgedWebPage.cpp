#include "BridgedWebPage.h"

#include "Log.h"

#include <QFile>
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
    explicit BridgedWebPageEndpoint(BridgedWebPage *page)
        : QObject(page)
        , m_page(page)
    {
    }
    Q_INVOKABLE void post(const QString &handlerName, const QString &json) { m_page->deliver(handlerName, json); }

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

BridgedWebPage::BridgedWebPage(const QStringList &handlerNames, QObject *parent)
    : QWebEnginePage(parent)
    , m_handlerNames(handlerNames)
{
    m_channel = new QWebChannel(this);
    m_channel->registerObject(QString::fromLatin1(endpointName), new BridgedWebPageEndpoint(this));
    setWebChannel(m_channel);

    QWebEngineScript script;
    script.setName(QStringLiteral("fg-message-handlers"));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    script.setSourceCode(channelLibrary() + QLatin1Char('\n') + handlerScript(handlerNames));
    scripts().insert(script);

    settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
    connect(this, &QWebEnginePage::featurePermissionRequested, this, &BridgedWebPage::answerPermission);
}

BridgedWebPage::~BridgedWebPage() = default;

void BridgedWebPage::loadPage(const QString &html, const QUrl &baseUrl)
{
    m_baseUrl = baseUrl;
    setHtml(html, baseUrl);
}

void BridgedWebPage::evaluate(const QString &script)
{
    runJavaScript(script);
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

QString BridgedWebPage::handlerScript(const QStringList &handlerNames)
{
    QStringList names;
    for (const QString &n : handlerNames)
        names << jsString(n);
    // Handlers exist before any page script runs; messages posted before the
    // channel is up wait in order and go out as soon as it is.
    return QStringLiteral(R"JS((function () {
  var names = [%1];
  var queue = [];
  var target = null;
  function send(name, body) {
    var json;
    try { json = JSON.stringify(body === undefined ? null : body); } catch (e) { return; }
    if (json === undefined) json = 'null';
    if (target) target.post(name, json); else queue.push([name, json]);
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
      queue.splice(0).forEach(function (m) { target.post(m[0], m[1]); });
    });
  }
  connect();
})();
)JS")
        .arg(names.join(QLatin1Char(',')), jsString(QString::fromLatin1(endpointName)));
}

void BridgedWebPage::deliver(const QString &handlerName, const QString &json)
{
    if (!m_handlerNames.contains(handlerName))
        return;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray("[") + json.toUtf8() + QByteArray("]"));
    if (!doc.isArray() || doc.array().size() != 1)
        return;
    emit messageReceived(handlerName, doc.array().at(0));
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
