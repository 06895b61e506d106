/*
 * Hosts the call page and carries messages both ways between it and the CallManager. The
 * constructor loads call-host.html with the call ID written into its script. Messages from the
 * page pass through didReceive, eventFromBody and an ordered queue to handleWebEvent. In the other
 * direction, didFinish fills the manager's js callbacks after a successful load, and these run
 * scripts in the page. Callbacks and queued deliveries hold guarded pointers, so they do nothing
 * once their target is gone.
 */
#include "CallWebView.h"

#include "BridgedWebPage.h"
#include "CallManager.h"
#include "Endpoints.h"
#include "PageMessageQueue.h"
#include "Paths.h"
#include "Text.h"

#include <QFile>
#include <QJsonObject>
#include <QTimer>

CallWebView::Coordinator::Coordinator(CallManager *manager, QObject *parent)
    : QObject(parent)
    , callManager(manager)
    , m_events(new PageMessageQueue(this))
{
}

// Accepts an object with a string "event"; anything else gives nullopt. An event "x" with data
// "abc" and mode "mixed" becomes "x" with a map of data = abc and mode = mixed.
std::optional<std::pair<QString, QVariantMap>> CallWebView::eventFromBody(const QJsonValue &body)
{
    if (!body.isObject())
        return std::nullopt;
    const QJsonObject object = body.toObject();
    const QJsonValue event = object.value(QStringLiteral("event"));
    if (!event.isString())
        return std::nullopt;
    QVariantMap data;
    const QJsonValue rawData = object.value(QStringLiteral("data"));
    // An object's fields become the map itself, while a plain string is stored under "data", the
    // key that CallRecordingController::handleRecordingComplete reads. Other types leave the map
    // empty.
    if (rawData.isObject())
        data = rawData.toObject().toVariantMap();
    else if (rawData.isString())
        data.insert(QStringLiteral("data"), rawData.toString());
    // These two may also stand beside "data" in the message. They are inserted last, so they
    // replace fields of the same name from the data object.
    for (const QString &key : {QStringLiteral("mode"), QStringLiteral("thumbnail")}) {
        const QJsonValue v = object.value(key);
        if (v.isString())
            data.insert(key, v.toString());
    }
    return std::make_pair(event.toString(), data);
}

void CallWebView::Coordinator::didReceive(const QString &name, const QJsonValue &body)
{
    if (name != CallWebView::handlerName || !callManager)
        return;
    if (!body.isObject())
        return;
    // Events are handled in arrival order, each in a later turn of the main loop.
    QPointer<CallManager> manager = callManager;
    // The manager is tested again inside the delivery, because it may be destroyed while the event
    // waits in the queue.
    const auto deliveryFor = [manager](const std::optional<std::pair<QString, QVariantMap>> &parsed) {
        return PageMessageQueue::Delivery([manager, parsed] {
            if (manager && parsed)
                manager->handleWebEvent(parsed->first, parsed->second);
        });
    };
    // A recording's text can be hundreds of megabytes: turning it into the
    // event's data happens on a worker.
    if (body.toObject().value(QStringLiteral("event")) == QJsonValue(QStringLiteral("recordingComplete"))) {
        // Body and helper are captured by value because the work outlives this call. Whether the
        // body parses is not known when it is posted, so a bad one becomes a delivery that does
        // nothing.
        m_events->postPrepared([body, deliveryFor] { return deliveryFor(CallWebView::eventFromBody(body)); });
        return;
    }
    auto parsed = CallWebView::eventFromBody(body);
    if (!parsed)
        return;
    m_events->post(deliveryFor(parsed));
}

void CallWebView::Coordinator::evaluateJS(const QString &script)
{
    if (!webView)
        return;
    // The script runs asynchronously and its result is not collected.
    webView->page()->runJavaScript(script);
}

void CallWebView::Coordinator::toggleMute() { evaluateJS(QStringLiteral("window.toggleMute()")); }
void CallWebView::Coordinator::toggleCamera() { evaluateJS(QStringLiteral("window.toggleCamera()")); }
void CallWebView::Coordinator::startRecording(const QString &mode)
{
    // jsString turns the mode into a quoted literal, so quotes inside it cannot end the argument
    // early.
    evaluateJS(QStringLiteral("window.startRecording(") + BridgedWebPage::jsString(mode) + QLatin1Char(')'));
}
void CallWebView::Coordinator::stopRecording() { evaluateJS(QStringLiteral("window.stopRecording()")); }
void CallWebView::Coordinator::endCall() { evaluateJS(QStringLiteral("window.endCall()")); }
void CallWebView::Coordinator::setCleanMode(bool on)
{
    evaluateJS(on ? QStringLiteral("window.setCleanMode(true)") : QStringLiteral("window.setCleanMode(false)"));
}

void CallWebView::Coordinator::didFinish()
{
    if (!callManager)
        return;
    // The callbacks are stored in the manager, which may outlive this view, so they hold a guarded
    // pointer instead of `this`.
    QPointer<Coordinator> self(this);
    // A further successful load assigns the callbacks again, replacing the earlier ones.
    callManager->jsToggleMute = [self] {
        if (self)
            self->toggleMute();
    };
    callManager->jsToggleCamera = [self] {
        if (self)
            self->toggleCamera();
    };
    callManager->jsStartRecording = [self](const QString &mode) {
        if (self)
            self->startRecording(mode);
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
    // Sends the manager's current ID, which need not be the one written into the page text. The
    // `?.` makes the call do nothing on a page without callBridge.
    if (const auto id = callManager->callID())
        evaluateJS(QStringLiteral("window.callBridge?.setCallID(") + BridgedWebPage::jsString(*id) + QLatin1Char(')'));
}

QString CallWebView::injectCallID(const QString &pageText, const QString &callID)
{
    // The ID goes in as a string literal, so an ID taken from a link cannot add script.
    QString text = pageText;
    // The marker is put back after the new line, so the constant is declared ahead of the code
    // that follows the marker. Text without the marker comes back unchanged.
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
    // Set before the page is loaded, because evaluateJS does nothing without a view.
    m_coordinator->webView = this;
    // The coordinator is the context object, so the connection ends when it is destroyed and the
    // captured pointer is not used after that.
    connect(m_page, &BridgedWebPage::messageReceived, m_coordinator,
            [c = m_coordinator](const QString &name, const QJsonValue &body) { c->didReceive(name, body); });
    // A failed load leaves the manager's callbacks as they were.
    connect(m_page, &QWebEnginePage::loadFinished, m_coordinator, [c = m_coordinator](bool ok) {
        if (ok)
            c->didFinish();
    });

    QFile file(QDir(Paths::resources()).filePath(QStringLiteral("call-host.html")));
    // Without a readable page file the view stays blank and m_loading is not set; text that is not
    // valid UTF-8 ends the same way below.
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return;
    const auto text = Text::decodeUtf8Strict(file.readAll());
    if (!text)
        return;
    // The page is loaded with the signalling address as its base, so its relative addresses
    // resolve against that server. An address without a scheme counts as relative and gives an
    // empty base.
    const QUrl base(Endpoints::current().signalling);
    m_loading = true;
    m_page->loadPage(injectCallID(*text, callID), base.isValid() && !base.isRelative() ? base : QUrl());
}

CallWebView::~CallWebView() = default;
