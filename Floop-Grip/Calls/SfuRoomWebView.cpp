/*
 * Shows the room page and links it with the room model in both directions. The constructor sets up
 * the page, the channel, the injected shim and the permission handler before it loads the filled
 * HTML, so that they are in place when the page's scripts start. Messages from the page come
 * through the bridge, are parsed and reach the model's handleSfuEvent() from the event loop. The
 * other way, once the page has loaded, the model gets closures that run functions on the page's
 * window object.
 */
#include "SfuRoomWebView.h"

#include "Endpoints.h"
#include "Paths.h"
#include "SfuRoomBridge.h"
#include "SfuRoomManager.h"

#include <QFile>
#include <QJsonDocument>
#include <QMetaObject>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>

namespace {
// The page of this view stays the only document in it: the bridge and the
// capture grant are for our page alone, so it never navigates elsewhere.
class SfuRoomPage : public QWebEnginePage {
public:
    using QWebEnginePage::QWebEnginePage;

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override
    {
        Q_UNUSED(url);
        if (!isMainFrame)
            return true;
        // Subframes are let through above. In the main frame the first request uses up the single
        // free pass, which the page's own load needs; after that only a reload is accepted,
        // whatever the URL.
        if (!m_loadedOnce) {
            m_loadedOnce = true;
            return true;
        }
        return type == NavigationTypeReload;
    }

private:
    bool m_loadedOnce = false;
};

// Builds a call that does nothing when the page does not define the function, instead of raising
// an error. "sfu_leave" gives window.sfu_leave && window.sfu_leave(), and an argument is put
// between the parentheses as a quoted literal.
QString scriptFor(const QString &function, const std::optional<QString> &argument = std::nullopt)
{
    const QString call = QStringLiteral("window.") + function;
    return call + QStringLiteral(" && ") + call + QLatin1Char('(')
         + (argument ? SfuRoomWebView::jsStringLiteral(*argument) : QString()) + QLatin1Char(')');
}

// Returns nullopt when the file cannot be opened; a file with no content gives an empty array
// instead.
std::optional<QByteArray> readFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    return f.readAll();
}
} // namespace

SfuRoomWebView::SfuRoomWebView(const QString &roomID, SfuRoomMode mode, const QString &hostName,
                               const QString &hostFullName, const QString &hostAvatar, SfuRoomManager *roomManager,
                               QWidget *parent)
    : QWebEngineView(parent)
    , m_roomManager(roomManager)
{
    m_values.roomID = roomID;
    m_values.mode = mode;
    m_values.hostName = hostName;
    m_values.hostFullName = hostFullName;
    m_values.hostAvatar = hostAvatar;

    auto *page = new SfuRoomPage(this);
    setPage(page);
    // Lets the other participants' sound and video start without a click in the page.
    page->settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);

    m_bridge = new SfuRoomBridge(this);
    m_channel = new QWebChannel(this);
    // The name must be the one that the injected script looks up in channel.objects, or its queued
    // messages would never leave the page.
    m_channel->registerObject(SfuRoomBridge::channelObjectName(), m_bridge);
    page->setWebChannel(m_channel);
    connect(m_bridge, &SfuRoomBridge::messageReceived, this, &SfuRoomWebView::onMessage);

    QWebEngineScript shim;
    shim.setName(QStringLiteral("sfuBridge"));
    shim.setSourceCode(SfuRoomBridge::injectedScript());
    // The shim has to exist before the page's own scripts run, and in the same JavaScript world,
    // or they would not find window.webkit.messageHandlers.sfuBridge. Subframes do not get it.
    shim.setInjectionPoint(QWebEngineScript::DocumentCreation);
    shim.setWorldId(QWebEngineScript::MainWorld);
    shim.setRunsOnSubFrames(false);
    page->scripts().insert(shim);

    // Each request is answered, with a denial unless grantsCapture() accepts both the origin and
    // the feature. The base URL is worked out anew at each request.
    connect(page, &QWebEnginePage::featurePermissionRequested, this,
            [page](const QUrl &origin, QWebEnginePage::Feature feature) {
                const bool grant = grantsCapture(origin, feature, pageBaseUrl());
                page->setFeaturePermission(origin, feature,
                                           grant ? QWebEnginePage::PermissionGrantedByUser
                                                 : QWebEnginePage::PermissionDeniedByUser);
            });
    connect(this, &QWebEngineView::loadFinished, this, &SfuRoomWebView::onLoadFinished);

    const std::optional<QByteArray> html = readFile(Paths::resources() + QStringLiteral("/sfu-room-host.html"));
    // Without the HTML the view stays empty and m_hasPage stays false, so no hooks are installed
    // on the model.
    if (!html)
        return;
    // The links come from the model, so the room must have been created before this view:
    // SfuRoomWindow::open() calls createRoom() first. A missing link is passed on as empty text.
    if (m_roomManager) {
        m_values.participantLink = m_roomManager->participantLink().value_or(QString());
        m_values.audienceLink = m_roomManager->audienceLink().value_or(QString());
    }
    const std::optional<QByteArray> backdrop = readFile(Paths::resources() + QStringLiteral("/model-shades-bw.jpg"));
    m_hasPage = true;
    // The base URL gives the document its origin, the one grantsCapture() compares against.
    // Loading it without that URL would have camera and microphone requests denied.
    setHtml(fillPage(QString::fromUtf8(*html), m_values, backdrop), pageBaseUrl());
}

SfuRoomWebView::~SfuRoomWebView() = default;

// Keeps the scheme, host and port of the signalling address and replaces its path with "/". An
// address without a scheme gets https, and one without a port leaves the port unset.
QUrl SfuRoomWebView::pageBaseUrl()
{
    const QUrl signalling(Endpoints::current().signalling);
    QUrl base;
    base.setScheme(signalling.scheme().isEmpty() ? QStringLiteral("https") : signalling.scheme());
    base.setHost(signalling.host());
    base.setPort(signalling.port());
    base.setPath(QStringLiteral("/"));
    return base;
}

// Returns the text as a double-quoted literal, quotes included, usable both in the page source and
// in scripts run later. For example, a"b becomes "a\"b".
QString SfuRoomWebView::jsStringLiteral(const QString &text)
{
    QString out;
    out.reserve(text.size() + 2);
    out += QLatin1Char('"');
    for (QChar c : text) {
        switch (c.unicode()) {
        case '"': out += QStringLiteral("\\\""); break;
        case '\\': out += QStringLiteral("\\\\"); break;
        case '\n': out += QStringLiteral("\\n"); break;
        case '\r': out += QStringLiteral("\\r"); break;
        case '\t': out += QStringLiteral("\\t"); break;
        // Not a way out of the script element, nor a line end to older parsers.
        case '<': out += QStringLiteral("\\u003c"); break;
        case '>': out += QStringLiteral("\\u003e"); break;
        case 0x2028: out += QStringLiteral("\\u2028"); break;
        case 0x2029: out += QStringLiteral("\\u2029"); break;
        default:
            if (c.unicode() < 0x20)
                out += QString::asprintf("\\u%04x", c.unicode());
            else
                out += c;
        }
    }
    out += QLatin1Char('"');
    return out;
}

// Works on its own copy of the HTML and replaces whole declarations in it. With the room ID r1,
// const INJECTED_ROOM_ID = ""; becomes const INJECTED_ROOM_ID = "r1"; in the result.
QString SfuRoomWebView::fillPage(QString html, const PageValues &values, const std::optional<QByteArray> &backdropJpeg)
{
    auto fill = [&html](const char *name, const QString &value) {
        // The declaration in the HTML must match this text character for character, spaces
        // included; otherwise nothing is replaced and no error is reported. An inserted value
        // cannot pass for a later placeholder, because its quotes are escaped.
        const QString line = QStringLiteral("const INJECTED_") + QLatin1String(name) + QStringLiteral(" = \"\";");
        html.replace(line, QStringLiteral("const INJECTED_") + QLatin1String(name) + QStringLiteral(" = ")
                               + jsStringLiteral(value) + QLatin1Char(';'));
    };
    fill("ROOM_ID", values.roomID);
    fill("ROOM_MODE", values.mode == SfuRoomMode::voice ? QStringLiteral("voice") : QStringLiteral("video"));
    fill("HOST_NAME", values.hostName);
    fill("HOST_FULL_NAME", values.hostFullName);
    fill("HOST_AVATAR", values.hostAvatar);
    fill("PARTICIPANT_LINK", values.participantLink);
    fill("AUDIENCE_LINK", values.audienceLink);
    // Without a backdrop its declaration keeps the empty string. With one, the image travels
    // inside the HTML, so the page needs no second request for it.
    if (backdropJpeg)
        fill("BACKDROP_DATA_URL", QStringLiteral("data:image/jpeg;base64,") + QString::fromLatin1(backdropJpeg->toBase64()));
    return html;
}

// Only microphone, camera or both together can be granted, and only to the origin the page was
// loaded with: scheme, host and port must all agree.
bool SfuRoomWebView::grantsCapture(const QUrl &securityOrigin, QWebEnginePage::Feature feature, const QUrl &pageBase)
{
    if (feature != QWebEnginePage::MediaAudioCapture && feature != QWebEnginePage::MediaVideoCapture
        && feature != QWebEnginePage::MediaAudioVideoCapture)
        return false;
    // An origin may leave out its default port while the other URL spells it out. Over https a
    // missing port counts as 443, so it equals an explicit 443 but not 8443; any other scheme
    // falls back to 80.
    auto port = [](const QUrl &url) { return url.port(url.scheme() == QLatin1String("https") ? 443 : 80); };
    return securityOrigin.scheme() == pageBase.scheme() && securityOrigin.host() == pageBase.host()
        && port(securityOrigin) == port(pageBase);
}

// Turns the bridge's text into an event name and its data. Another handler name, invalid JSON, a
// body that is not an object or an event that is not a string gives nullopt, and onMessage() drops
// the message.
std::optional<std::pair<QString, QJsonObject>> SfuRoomWebView::parseMessage(const QString &handlerName,
                                                                            const QString &bodyJson)
{
    if (handlerName != QLatin1String("sfuBridge"))
        return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(bodyJson.toUtf8());
    if (!doc.isObject())
        return std::nullopt;
    const QJsonObject body = doc.object();
    const QJsonValue event = body.value(QStringLiteral("event"));
    if (body.isEmpty() || !event.isString())
        return std::nullopt;
    const QJsonValue data = body.value(QStringLiteral("data"));
    // Data that is missing or not an object becomes an empty object, so events that need none
    // still get through.
    return std::make_pair(event.toString(), data.isObject() ? data.toObject() : QJsonObject());
}

void SfuRoomWebView::onMessage(const QString &handlerName, const QString &bodyJson)
{
    std::optional<std::pair<QString, QJsonObject>> message = parseMessage(handlerName, bodyJson);
    if (!message)
        return;
    // Never inside the delivery itself: the model may close the panel holding us.
    QMetaObject::invokeMethod(
        this,
        [this, event = message->first, data = message->second] {
            // The view is the context object of the queued call, so the call is dropped if the
            // view is destroyed first. The model is checked when the call runs, not when the
            // message arrived.
            if (m_roomManager)
                m_roomManager->handleSfuEvent(event, data);
        },
        Qt::QueuedConnection);
}

void SfuRoomWebView::onLoadFinished(bool ok)
{
    // A failed load, or one without our HTML, leaves the model's hooks as they are. After a reload
    // they are simply set again.
    if (ok && m_hasPage)
        installHooks();
}

void SfuRoomWebView::installHooks()
{
    if (!m_roomManager)
        return;
    // The model can outlive this view, so the closures hold the view weakly and do nothing once it
    // is gone. A later view for the same model overwrites them with its own.
    QPointer<SfuRoomWebView> self(this);
    m_roomManager->jsToggleMute = [self] { if (self) self->toggleMute(); };
    m_roomManager->jsToggleCamera = [self] { if (self) self->toggleCamera(); };
    m_roomManager->jsStartRecording = [self] { if (self) self->startRecording(); };
    m_roomManager->jsStopRecording = [self] { if (self) self->stopRecording(); };
    m_roomManager->jsLeave = [self] { if (self) self->leave(); };
    m_roomManager->jsPostProgress = [self](const QString &text) { if (self) self->postProgress(text); };
    m_roomManager->jsPostDone = [self](const QString &link) { if (self) self->postDone(link); };
}

// The script runs asynchronously and its result is not read, so callers cannot tell whether the
// page had the function.
void SfuRoomWebView::evaluateJS(const QString &script) { page()->runJavaScript(script); }
void SfuRoomWebView::toggleMute() { evaluateJS(scriptFor(QStringLiteral("sfu_toggleMute"))); }
void SfuRoomWebView::toggleCamera() { evaluateJS(scriptFor(QStringLiteral("sfu_toggleCamera"))); }
void SfuRoomWebView::startRecording() { evaluateJS(scriptFor(QStringLiteral("sfu_startRecording"))); }
void SfuRoomWebView::stopRecording() { evaluateJS(scriptFor(QStringLiteral("sfu_stopRecording"))); }
void SfuRoomWebView::leave() { evaluateJS(scriptFor(QStringLiteral("sfu_leave"))); }
// The text is quoted by scriptFor(), so quotes or line breaks in it cannot end the argument early.
void SfuRoomWebView::postProgress(const QString &text) { evaluateJS(scriptFor(QStringLiteral("sfu_postProgress"), text)); }
void SfuRoomWebView::postDone(const QString &link) { evaluateJS(scriptFor(QStringLiteral("sfu_postDone"), link)); }
