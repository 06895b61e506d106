#pragma once
#include "SfuRoomManager.h"
#include "SfuRoomMode.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <optional>

class BridgedWebPage;

// The web view that holds the room page: loads our page with the room's values
// written into it, hands every "sfuBridge" message to the room model, and after
// each finished load gives the room model hooks that call the page's functions.
// The page bridge grants camera and microphone to the page's own origin only.
class SfuRoomWebView : public QWebEngineView {
    Q_OBJECT
    // Read by the room panel, which holds the view as a plain widget.
    Q_PROPERTY(bool pageLoaded READ hasPage CONSTANT)
public:
    // The values written into the page.
    struct PageValues {
        QString roomID;
        SfuRoomMode mode = SfuRoomMode::video;
        QString hostName;
        QString hostFullName;
        QString hostAvatar;
        QString participantLink;
        QString audienceLink;
    };

    SfuRoomWebView(const QString &roomID, SfuRoomMode mode, const QString &hostName, const QString &hostFullName,
                   const QString &hostAvatar, SfuRoomManager *roomManager, QWidget *parent = nullptr);
    ~SfuRoomWebView() override;

    QString roomID() const { return m_values.roomID; }
    SfuRoomMode mode() const { return m_values.mode; }
    SfuRoomManager *roomManager() const { return m_roomManager; }
    // Whether a page was found and loaded (an empty view otherwise).
    bool hasPage() const { return m_hasPage; }
    // Whether the page's renderer has ended since the page last started loading.
    bool pageStopped() const { return m_stopped; }
    // Loads the page again (after its renderer ended, say).
    Q_INVOKABLE void reloadPage();
    // Has the page stop its camera and microphone (the panel is closing); a
    // page that does not answer in time has its renderer ended
    // (BridgedWebPage::stopMedia).
    Q_INVOKABLE void stopLocalMedia();
    // The page's origin: the signalling server's root.
    static QUrl pageBaseUrl();

    // Page functions (nothing when the page does not define them).
    void evaluateJS(const QString &script);
    void toggleMute();
    void toggleCamera();
    void startRecording();
    void stopRecording();
    void leave();
    void postProgress(const QString &text, RecordingOutcome::Severity severity);
    // "failed", "warning" or "" for a post line, as the page colours it.
    // The page colours a line by the tone the program gives it.
    static QString toneOf(RecordingOutcome::Severity severity);
    void postDone(const QString &link);

    // The page text with every `const INJECTED_<NAME> = "";` line filled in; the
    // backdrop only when its bytes are given.
    static QString fillPage(QString html, const PageValues &values, const std::optional<QByteArray> &backdropJpeg);
    // A page message: the event and its data, or none for a malformed message.
    static std::optional<std::pair<QString, QJsonObject>> parseMessage(const QString &handlerName, const QJsonValue &body);

signals:
    // The page's renderer ended: the view shows nothing until the page is loaded again.
    void pageStopped();

private:
    void onMessage(const QString &handlerName, const QJsonValue &body, const PageTexts &texts);
    void onLoadFinished(bool ok);
    void installHooks();

    PageValues m_values;
    QPointer<SfuRoomManager> m_roomManager;
    BridgedWebPage *m_page = nullptr;
    bool m_hasPage = false;
    bool m_stopped = false;
};
