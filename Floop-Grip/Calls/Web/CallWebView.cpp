#include "CallWebView.h"

#include "BridgedWebPage.h"
#include "CallManager.h"
#include "Endpoints.h"
#include "Log.h"
#include "PageMessageQueue.h"
#include "Paths.h"
#include "Text.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QTimer>

CallWebView::Coordinator::Coordinator(CallManager *manager, QObject *parent)
    : QObject(parent)
    , callManager(manager)
    , m_events(new PageMessageQueue(this))
{
    static quint64 lastSerial = 0;
    m_serial = ++lastSerial;
    if (callManager)
        callManager->pageOpened(m_serial);
}

CallWebView::Coordinator::~Coordinator()
{
    if (callManager)
        callManager->pageGone(m_serial);
}

void CallWebView::Coordinator::reportPageGone(CallRecordingController::PageEnd why)
{
    // Said at once; its recording is closed after what the page said before
    // it went, so that its last pieces of sound are written first.
    callManager->pageGoing(m_serial, why);
    m_events->post([manager = QPointer<CallManager>(callManager), serial = m_serial, why] {
        if (manager)
            manager->pageRecordingGone(serial, why);
    });
}

void CallWebView::Coordinator::didStartLoading()
{
    if (!callManager)
        return;
    dropHooks();
    reportPageGone(CallRecordingController::PageEnd::reloaded);
}

void CallWebView::Coordinator::didEnd(bool unanswered)
{
    if (!callManager)
        return;
    dropHooks();
    reportPageGone(unanswered ? CallRecordingController::PageEnd::unanswered
                              : CallRecordingController::PageEnd::crashed);
}

void CallWebView::Coordinator::dropHooks()
{
    if (callManager->jsPage == m_serial) {
        callManager->jsToggleMute = nullptr;
        callManager->jsToggleCamera = nullptr;
        callManager->jsStartRecording = nullptr;
        callManager->jsStopRecording = nullptr;
        callManager->jsEndCall = nullptr;
        callManager->jsSetCleanMode = nullptr;
        callManager->jsProbePage = nullptr;
        callManager->jsPage = 0;
    }
}

std::optional<std::pair<QString, QVariantMap>> CallWebView::eventFromBody(const QJsonValue &body,
                                                                         const PageTexts &texts)
{
    if (!body.isObject())
        return std::nullopt;
    const QJsonObject object = body.toObject();
    const QJsonValue event = object.value(QStringLiteral("event"));
    if (!event.isString())
        return std::nullopt;
    // A string of the body, or the bytes lifted out in its place.
    const auto text = [&texts](const QString &path, const QJsonValue &value) -> QVariant {
        if (std::optional<QByteArray> bytes = texts.take(path))
            return QVariant(std::move(*bytes));
        return value.toString();
    };
    QVariantMap data;
    const QJsonValue rawData = object.value(QStringLiteral("data"));
    if (rawData.isObject()) {
        const QJsonObject fields = rawData.toObject();
        for (auto it = fields.begin(); it != fields.end(); ++it)
            data.insert(it.key(), it.value().isString() ? text(QStringLiteral("data/") + it.key(), it.value())
                                                        : it.value().toVariant());
    } else if (rawData.isString()) {
        data.insert(QStringLiteral("data"), text(QStringLiteral("data"), rawData));
    }
    for (const QString &key : {QStringLiteral("mode"), QStringLiteral("thumbnail"), QStringLiteral("recordingId")}) {
        const QJsonValue v = object.value(key);
        if (v.isString())
            data.insert(key, text(key, v));
    }
    // Where the page's sound began and where the page had it muted.
    // Where a piece of the sound goes, what went missing before it, and what
    // the page sent of it in all.
    for (const QString &key : {QStringLiteral("startedAt"), QStringLiteral("mutes"), QStringLiteral("at"),
                               QStringLiteral("rate"), QStringLiteral("holes"), QStringLiteral("frames")}) {
        const QJsonValue v = object.value(key);
        if (v.isDouble() || v.isArray())
            data.insert(key, v.toVariant());
    }
    if (const QJsonValue streamed = object.value(QStringLiteral("streamed")); streamed.isBool())
        data.insert(QStringLiteral("streamed"), streamed.toBool());
    return std::make_pair(event.toString(), std::move(data));
}

void CallWebView::Coordinator::didReceive(const QString &name, const QJsonValue &body, const PageTexts &texts)
{
    if (name != CallWebView::handlerName || !callManager)
        return;
    if (!body.isObject())
        return;
    // Events are handled in arrival order, each in a later turn of the main
    // loop. The event moves on to the model, so that once the model's worker
    // has the recording's text nothing else holds it.
    QPointer<CallManager> manager = callManager;
    // The page it came from goes with it: a recording's sound is taken only
    // from the page that was given the recording.
    const quint64 page = m_serial;
    const auto deliveryFor = [manager, page](std::optional<std::pair<QString, QVariantMap>> parsed) {
        return PageMessageQueue::Delivery([manager, page, parsed = std::move(parsed)]() mutable {
            if (manager && parsed) {
                std::pair<QString, QVariantMap> event = std::move(*parsed);
                parsed.reset();
                manager->handleWebEvent(event.first, std::move(event.second), page);
            }
        });
    };
    // A recording's text can be hundreds of megabytes: turning it into the
    // event's data happens on a worker.
    const QJsonValue event = body.toObject().value(QStringLiteral("event"));
    if (event == QJsonValue(QStringLiteral("recordingComplete")) || event == QJsonValue(QStringLiteral("recordingSound"))) {
        m_events->postPrepared([body, texts, deliveryFor] { return deliveryFor(CallWebView::eventFromBody(body, texts)); });
        return;
    }
    auto parsed = CallWebView::eventFromBody(body, texts);
    if (!parsed)
        return;
    m_events->post(deliveryFor(std::move(parsed)));
}

void CallWebView::Coordinator::evaluateJS(const QString &script)
{
    if (!webView)
        return;
    webView->page()->runJavaScript(script);
}

void CallWebView::Coordinator::toggleMute() { evaluateJS(QStringLiteral("window.toggleMute()")); }
void CallWebView::Coordinator::toggleCamera() { evaluateJS(QStringLiteral("window.toggleCamera()")); }
void CallWebView::Coordinator::startRecording(const QString &mode, const QString &recordingId)
{
    evaluateJS(QStringLiteral("window.startRecording(") + BridgedWebPage::jsString(mode) + QLatin1Char(',')
               + BridgedWebPage::jsString(recordingId) + QLatin1Char(')'));
}
void CallWebView::Coordinator::stopRecording() { evaluateJS(QStringLiteral("window.stopRecording()")); }
void CallWebView::Coordinator::endCall() { evaluateJS(QStringLiteral("window.endCall()")); }
void CallWebView::Coordinator::setCleanMode(bool on)
{
    evaluateJS(on ? QStringLiteral("window.setCleanMode(true)") : QStringLiteral("window.setCleanMode(false)"));
}

void CallWebView::Coordinator::probePage(std::function<void()> answered)
{
    if (!webView)
        return;
    webView->page()->runJavaScript(QStringLiteral("1"), [answered](const QVariant &result) {
        if (result.toInt() == 1)
            answered();
    });
}

void CallWebView::Coordinator::didFinish()
{
    if (!callManager)
        return;
    QPointer<Coordinator> self(this);
    callManager->jsToggleMute = [self] {
        if (self)
            self->toggleMute();
    };
    callManager->jsToggleCamera = [self] {
        if (self)
            self->toggleCamera();
    };
    callManager->jsStartRecording = [self](const QString &mode, const QString &recordingId) {
        if (self)
            self->startRecording(mode, recordingId);
    };
    callManager->jsStopRecording = [self] {
        if (self)
            self->stopRecording();
    };
    callManager->jsEndCall = [self] {
        if (self)
            self->endCall();
    };
    callManager->jsSetCleanMode = [self](bool on) {
        if (self)
            self->setCleanMode(on);
    };
    callManager->jsProbePage = [self](std::function<void()> answered) {
        if (self)
            self->probePage(std::move(answered));
    };
    callManager->jsPage = m_serial;
    if (const auto id = callManager->callID())
        evaluateJS(QStringLiteral("window.callBridge?.setCallID(") + BridgedWebPage::jsString(*id) + QLatin1Char(')'));
}

QString CallWebView::injectCallID(const QString &pageText, const QString &callID)
{
    // The ID goes in as a string literal, so an ID taken from a link cannot add script.
    QString text = pageText;
    return text.replace(stateMarker, QStringLiteral("const INJECTED_CALL_ID = ") + BridgedWebPage::jsString(callID)
                                         + QStringLiteral(";\n") + stateMarker);
}

CallWebView::CallWebView(const QString &callID, CallManager *callManager, QWidget *parent)
    : QWebEngineView(parent)
    , m_callID(callID)
{
    m_coordinator = new Coordinator(callManager, this);
    m_page = new BridgedWebPage({handlerName}, this);
    setPage(m_page);
    // The page is ours: reloading it, saving it, showing its source or
    // inspecting it is nothing a call needs, and a reload loses the sound of
    // the recording it holds.
    setContextMenuPolicy(Qt::NoContextMenu);
    m_coordinator->webView = this;
    connect(m_page, &BridgedWebPage::messageReceived, m_coordinator,
            [c = m_coordinator](const QString &name, const QJsonValue &body, const PageTexts &texts) {
                c->didReceive(name, body, texts);
            });
    connect(m_page, &QWebEnginePage::loadStarted, m_coordinator, [this] {
        m_stopped = false;
        m_coordinator->didStartLoading();
    });
    // Told as it happens: a recording, or a film waiting for the page's
    // sound, must not wait for a page that is no more.
    connect(m_page, &QWebEnginePage::renderProcessTerminated, m_coordinator,
            [this](QWebEnginePage::RenderProcessTerminationStatus status, int exitCode) {
                Log::line(QStringLiteral("CallWebView"),
                          QStringLiteral("the call page's renderer ended (status %1, code %2)")
                              .arg(int(status))
                              .arg(exitCode));
                m_stopped = true;
                m_coordinator->didEnd(m_page->endedUnanswered());
                emit pageStopped();
            });
    connect(m_page, &QWebEnginePage::loadFinished, m_coordinator, [c = m_coordinator](bool ok) {
        if (ok)
            c->didFinish();
    });

    QFile file(QDir(Paths::resources()).filePath(QStringLiteral("call-host.html")));
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return;
    const auto text = Text::decodeUtf8Strict(file.readAll());
    if (!text)
        return;
    const QUrl base(Endpoints::current().signalling);
    m_loading = true;
    m_page->addRecordingScript();
    m_page->loadPage(injectCallID(*text, callID), base.isValid() && !base.isRelative() ? base : QUrl());
}

CallWebView::~CallWebView() = default;

void CallWebView::reloadPage()
{
    // A reload is the one navigation the page allows once it has loaded.
    if (m_loading)
        m_page->triggerAction(QWebEnginePage::Reload);
}

void CallWebView::stopLocalMedia()
{
    m_page->stopMedia(QStringLiteral("window.stopLocalMedia && window.stopLocalMedia()"));
}
