#pragma once
#include "CallRecordingController.h"
#include "PageTexts.h"

#include <QJsonValue>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <QWebEngineView>
#include <functional>
#include <optional>

class BridgedWebPage;
class CallManager;
class PageMessageQueue;

// The call page (resources/call-host.html) in a web view, wired to the call
// model: the page's messages to the handler "callBridge" become call events,
// and once the page has loaded the model's page hooks run the page's functions.
class CallWebView : public QWebEngineView {
    Q_OBJECT
    // Read by the call panel, which knows the view only as a widget.
    Q_PROPERTY(bool pageLoaded READ pageLoaded CONSTANT)
public:
    static inline const QString handlerName = QStringLiteral("callBridge");
    static inline const QString stateMarker = QStringLiteral("// --------------- State ---------------");

    // Talks to the page for the call model; lives as long as the view.
    class Coordinator : public QObject {
    public:
        explicit Coordinator(CallManager *callManager, QObject *parent = nullptr);
        // The page goes with the coordinator: what it was given is not handed over.
        ~Coordinator() override;
        QPointer<CallManager> callManager;
        QPointer<QWebEngineView> webView;

        // A page message: handler name and body as the page posted it, its long
        // strings apart in `texts`.
        void didReceive(const QString &handlerName, const QJsonValue &body, const PageTexts &texts = PageTexts());
        void evaluateJS(const QString &script);
        void toggleMute();
        void toggleCamera();
        void startRecording(const QString &mode, const QString &recordingId);
        void stopRecording();
        void endCall();
        void setCleanMode(bool on);
        // `answered` runs once the page's script answers (never when the
        // page is stuck or gone).
        void probePage(std::function<void()> answered);
        // The page finished loading: wires the model's hooks and tells the page its call ID.
        void didFinish();
        // The page starts loading (again): the document that held the
        // recordings it was given is gone, and the hooks wait for the new one.
        void didStartLoading();
        // The page's renderer ended (killed, out of memory, crashed, or ended
        // by the program for not answering: `unanswered`): the document is
        // gone as with a reload, but nothing new comes by itself.
        void didEnd(bool unanswered = false);
        // Names this coordinator's page to the model (CallManager::jsPage).
        quint64 pageSerial() const { return m_serial; }

    private:
        // Points the model's page hooks at nothing while this page has no document.
        void dropHooks();
        // The one place where the model learns that this page's document is gone.
        void reportPageGone(CallRecordingController::PageEnd why);
        // Events go to the model in arrival order; a recording's data is
        // unpacked on a worker in its place.
        PageMessageQueue *m_events = nullptr;
        quint64 m_serial = 0;
    };

    CallWebView(const QString &callID, CallManager *callManager, QWidget *parent = nullptr);
    ~CallWebView() override;

    QString callID() const { return m_callID; }
    Coordinator *coordinator() const { return m_coordinator; }
    BridgedWebPage *bridgedPage() const { return m_page; }
    // Whether a page was found and loaded (false: an empty view).
    bool pageLoaded() const { return m_loading; }
    // Whether the page's renderer has ended since the page last started loading.
    bool pageStopped() const { return m_stopped; }
    // Loads the page again (after its renderer ended, say).
    Q_INVOKABLE void reloadPage();
    // Has the page stop its camera and microphone (the panel has closed; the
    // page may still owe a recording's sound); a page that does not answer
    // in time has its renderer ended (BridgedWebPage::stopMedia).
    Q_INVOKABLE void stopLocalMedia();

    // The page text with the call ID written before every state marker.
    static QString injectCallID(const QString &pageText, const QString &callID);
    // The call event and its data object for a page message body; none when the
    // body is not an object with a text "event". A long string taken from
    // `texts` stands in the data as its raw bytes (a QByteArray).
    static std::optional<std::pair<QString, QVariantMap>> eventFromBody(const QJsonValue &body,
                                                                        const PageTexts &texts = PageTexts());

signals:
    // The page's renderer ended: the view shows nothing until the page is loaded again.
    void pageStopped();

private:
    QString m_callID;
    Coordinator *m_coordinator = nullptr;
    BridgedWebPage *m_page = nullptr;
    bool m_loading = false;
    bool m_stopped = false;
};
