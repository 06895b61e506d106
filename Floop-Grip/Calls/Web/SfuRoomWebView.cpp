/*
 * Shows a room's page in a web view and carries traffic between it and the room manager. The
 * constructor writes the room's values into the page's HTML and loads it; once a load succeeds,
 * installHooks() hands the manager callbacks that run JavaScript in the page and shows the state
 * of the room's recording again. Messages from the page pass through parseMessage() and reach the
 * manager in a later turn of the event loop. The start of a load and the end of the renderer are
 * reported to the manager too.
 */
#include "SfuRoomWebView.h"

#include "BridgedWebPage.h"
#include "Endpoints.h"
#include "Log.h"
#include "Paths.h"
#include "SfuRoomManager.h"

#include <QFile>
#include <QMetaObject>

namespace {
// Tests that the function exists before calling it, so a page that does not define it ignores the
// script. "sfu_leave" gives window.sfu_leave && window.sfu_leave(). An argument goes through
// jsString(), so it arrives as a string literal and not as code.
QString scriptFor(const QString &function, const std::optional<QString> &argument = std::nullopt)
{
    const QString call = QStringLiteral("window.") + function;
    return call + QStringLiteral(" && ") + call + QLatin1Char('(')
         + (argument ? BridgedWebPage::jsString(*argument) : QString()) + QLatin1Char(')');
}

// None means the file could not be opened; an empty file gives an empty array.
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

    m_page = new BridgedWebPage({QStringLiteral("sfuBridge")}, this);
    setPage(m_page);
    // The page is ours: reloading it, saving it, showing its source or
    // inspecting it is nothing a room needs, and a reload loses the sound of
    // the recording it holds.
    setContextMenuPolicy(Qt::NoContextMenu);
    connect(m_page, &BridgedWebPage::messageReceived, this, &SfuRoomWebView::onMessage);
    // A document that goes (a reload, or its renderer ended) takes its
    // recording with it: the room learns it at once, not when it next asks.
    connect(m_page, &QWebEnginePage::loadStarted, this, [this] {
        // A new load brings a page back after its renderer ended, so the view no longer counts as
        // stopped.
        m_stopped = false;
        if (m_roomManager)
            m_roomManager->pageGone(SfuRoomManager::PageEnd::reloaded);
    });
    connect(m_page, &QWebEnginePage::renderProcessTerminated, this,
            [this](QWebEnginePage::RenderProcessTerminationStatus status, int exitCode) {
                Log::line(QStringLiteral("SfuRoomWebView"),
                          QStringLiteral("the room page's renderer ended (status %1, code %2)")
                              .arg(int(status))
                              .arg(exitCode));
                m_stopped = true;
                // The manager is told before pageStopped() goes out, so whoever listens to the
                // signal finds it already up to date.
                if (m_roomManager)
                    m_roomManager->pageGone(m_page->endedUnanswered() ? SfuRoomManager::PageEnd::unanswered
                                                                      : SfuRoomManager::PageEnd::crashed);
                emit pageStopped();
            });
    connect(this, &QWebEngineView::loadFinished, this, &SfuRoomWebView::onLoadFinished);

    const std::optional<QByteArray> html = readFile(Paths::resources() + QStringLiteral("/sfu-room-host.html"));
    // Without the HTML the view stays blank: m_hasPage remains false, which turns reloadPage() and
    // onLoadFinished() into no-ops.
    if (!html)
        return;
    if (m_roomManager) {
        // Read once, before the page is filled. A link the manager does not have goes in as an
        // empty string.
        m_values.participantLink = m_roomManager->participantLink().value_or(QString());
        m_values.audienceLink = m_roomManager->audienceLink().value_or(QString());
    }
    const std::optional<QByteArray> backdrop = readFile(Paths::resources() + QStringLiteral("/images/model-shades-bw.jpg"));
    // Set before loading starts, because onLoadFinished() installs the hooks only when it is set.
    m_hasPage = true;
    m_page->addRecordingScript();
    m_page->loadPage(fillPage(QString::fromUtf8(*html), m_values, backdrop), pageBaseUrl());
}

SfuRoomWebView::~SfuRoomWebView() = default;

void SfuRoomWebView::reloadPage()
{
    // A reload is the one navigation the page allows once it has loaded.
    if (m_hasPage)
        m_page->triggerAction(QWebEnginePage::Reload);
}

void SfuRoomWebView::stopLocalMedia()
{
    m_page->stopMedia(scriptFor(QStringLiteral("sfu_stopLocalMedia")));
}

QUrl SfuRoomWebView::pageBaseUrl()
{
    // Only scheme, host and port are taken over: a signalling address with port 8443 and path /ws
    // keeps the port and gets the path "/". Without a port, port() is -1, which setPort() takes as
    // none. A missing scheme becomes https.
    const QUrl signalling(Endpoints::current().signalling);
    QUrl base;
    base.setScheme(signalling.scheme().isEmpty() ? QStringLiteral("https") : signalling.scheme());
    base.setHost(signalling.host());
    base.setPort(signalling.port());
    base.setPath(QStringLiteral("/"));
    return base;
}

QString SfuRoomWebView::fillPage(QString html, const PageValues &values, const std::optional<QByteArray> &backdropJpeg)
{
    auto fill = [&html](const char *name, const QString &value) {
        // Has to match the page's line to the character, spaces and empty quotes included. A
        // constant written in another way is not found and keeps the value it has in the file.
        const QString line = QStringLiteral("const INJECTED_") + QLatin1String(name) + QStringLiteral(" = \"\";");
        html.replace(line, QStringLiteral("const INJECTED_") + QLatin1String(name) + QStringLiteral(" = ")
                               + BridgedWebPage::jsString(value) + QLatin1Char(';'));
    };
    fill("ROOM_ID", values.roomID);
    fill("ROOM_MODE", values.mode == SfuRoomMode::voice ? QStringLiteral("voice") : QStringLiteral("video"));
    fill("HOST_NAME", values.hostName);
    fill("HOST_FULL_NAME", values.hostFullName);
    fill("HOST_AVATAR", values.hostAvatar);
    fill("PARTICIPANT_LINK", values.participantLink);
    fill("AUDIENCE_LINK", values.audienceLink);
    // The picture is optional; without it the page's constant stays an empty string.
    if (backdropJpeg)
        fill("BACKDROP_DATA_URL", QStringLiteral("data:image/jpeg;base64,") + QString::fromLatin1(backdropJpeg->toBase64()));
    return html;
}

std::optional<std::pair<QString, QJsonObject>> SfuRoomWebView::parseMessage(const QString &handlerName,
                                                                            const QJsonValue &body)
{
    // Accepts {"event": "x", "data": {...}} from the sfuBridge handler only. A missing event, or
    // one that is not a string, drops the message, while missing or non-object data becomes an
    // empty object and the event still goes through.
    if (handlerName != QLatin1String("sfuBridge") || !body.isObject())
        return std::nullopt;
    const QJsonObject object = body.toObject();
    const QJsonValue event = object.value(QStringLiteral("event"));
    if (object.isEmpty() || !event.isString())
        return std::nullopt;
    const QJsonValue data = object.value(QStringLiteral("data"));
    return std::make_pair(event.toString(), data.isObject() ? data.toObject() : QJsonObject());
}

void SfuRoomWebView::onMessage(const QString &handlerName, const QJsonValue &body, const PageTexts &texts)
{
    std::optional<std::pair<QString, QJsonObject>> message = parseMessage(handlerName, body);
    if (!message)
        return;
    // Never inside the delivery itself: the model may close the panel holding us.
    QMetaObject::invokeMethod(
        this,
        [this, event = message->first, data = message->second, texts] {
            // The call is queued with this view as its context, so Qt drops it if the view is
            // destroyed first and the captured `this` cannot dangle. `texts` is captured by value,
            // but its copies share one table, so the long texts are not duplicated.
            if (m_roomManager)
                m_roomManager->handleSfuEvent(event, data, texts);
        },
        Qt::QueuedConnection);
}

void SfuRoomWebView::onLoadFinished(bool ok)
{
    // Runs after a reload as well: the new document knows nothing of the recording until
    // installHooks() tells it.
    if (ok && m_hasPage)
        installHooks();
}

void SfuRoomWebView::installHooks()
{
    if (!m_roomManager)
        return;
    // The hooks are stored in the manager and can outlast this view; the guarded pointer makes
    // them do nothing once it is gone. Installing them again after a reload simply replaces the
    // earlier ones.
    QPointer<SfuRoomWebView> self(this);
    m_roomManager->jsToggleMute = [self] { if (self) self->toggleMute(); };
    m_roomManager->jsToggleCamera = [self] { if (self) self->toggleCamera(); };
    m_roomManager->jsStartRecording = [self] { if (self) self->startRecording(); };
    m_roomManager->jsStopRecording = [self] { if (self) self->stopRecording(); };
    m_roomManager->jsLeave = [self] { if (self) self->leave(); };
    m_roomManager->jsPostProgress = [self](const QString &text, RecordingOutcome::Severity severity) {
        if (self)
            self->postProgress(text, severity);
    };
    m_roomManager->jsPostDone = [self](const QString &link) { if (self) self->postDone(link); };
    m_roomManager->jsRecordingLength = [self](qint64 seconds) {
        if (self)
            self->evaluateJS(QStringLiteral("window.sfu_recordingLength && window.sfu_recordingLength(%1)").arg(seconds));
    };
    // A page loaded again offers the room's recording for posting, as the
    // page before it did, and shows what became of it (of the one that page
    // took with it, if any): a room's post lives in its page.
    const SfuRoomManager *room = m_roomManager;
    const bool held = room->savedRecordingPath() || room->isRecordingPending();
    const bool posted = !room->postStatus().isEmpty();
    // A post's status goes before the note about the page that went. The severity below is chosen
    // by the same test, so text and tone belong to the same event.
    const QString note = posted ? room->postStatus() : room->pageGoneNote();
    // Nothing to restore. A held recording without a note still goes on, with an empty text, so
    // that the page offers it.
    if (!held && note.isEmpty())
        return;
    const RecordingOutcome::Severity severity =
        (posted ? room->postOutcome() : room->pageGoneOutcome()).severity();
    // Both values are given to one arg() call, which fills them in a single pass; chained calls
    // would also replace a "%2" that happened to stand in the note.
    evaluateJS(QStringLiteral("window.sfu_showNote && window.sfu_showNote(%1, %2)")
                   .arg(BridgedWebPage::jsString(note), BridgedWebPage::jsString(toneOf(severity))));
    // Its length, as the post box gave it before.
    if (held && room->recordingDurationSec() > 0)
        evaluateJS(QStringLiteral("window.sfu_recordingLength && window.sfu_recordingLength(%1)")
                       .arg(room->recordingDurationSec()));
    // A link is shown as done only while no post is running; a post under way can still report
    // through jsPostDone.
    if (const std::optional<QString> link = room->postedFloopURL(); link && !room->isPosting())
        postDone(*link);
}

void SfuRoomWebView::evaluateJS(const QString &script) { m_page->evaluate(script); }
void SfuRoomWebView::toggleMute() { evaluateJS(scriptFor(QStringLiteral("sfu_toggleMute"))); }
void SfuRoomWebView::toggleCamera() { evaluateJS(scriptFor(QStringLiteral("sfu_toggleCamera"))); }
void SfuRoomWebView::startRecording() { evaluateJS(scriptFor(QStringLiteral("sfu_startRecording"))); }
void SfuRoomWebView::stopRecording() { evaluateJS(scriptFor(QStringLiteral("sfu_stopRecording"))); }
void SfuRoomWebView::leave() { evaluateJS(scriptFor(QStringLiteral("sfu_leave"))); }
// The word the page is given for a severity. `ok` leaves the switch and gives an empty string.
// With no default case, a compiler can warn when a severity is added and not handled here.
QString SfuRoomWebView::toneOf(RecordingOutcome::Severity severity)
{
    switch (severity) {
    case RecordingOutcome::Severity::failure: return QStringLiteral("failed");
    case RecordingOutcome::Severity::warning: return QStringLiteral("warning");
    case RecordingOutcome::Severity::ok: break;
    }
    return QString();
}
void SfuRoomWebView::postProgress(const QString &text, RecordingOutcome::Severity severity)
{
    // Written out because scriptFor() takes one argument at most. The text may contain any
    // characters, per cent signs and quotes included, hence jsString() and the single arg() call.
    evaluateJS(QStringLiteral("window.sfu_postProgress && window.sfu_postProgress(%1, %2)")
                   .arg(BridgedWebPage::jsString(text), BridgedWebPage::jsString(toneOf(severity))));
}
void SfuRoomWebView::postDone(const QString &link) { evaluateJS(scriptFor(QStringLiteral("sfu_postDone"), link)); }
