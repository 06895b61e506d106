#pragma once
#include "CallOverlayContactsSidebar.h"
#include "FloopContact.h"
#include "RecentRecording.h"
#include "RecordingMode.h"
#include "RecordingOutcome.h"

#include <QList>
#include <QPointer>
#include <QRegion>
#include <QSet>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

class CallManager;
class ChatManager;
class CallOverlayFullAVView;
class CallOverlayModePicker;
class CallOverlayNormalView;
class CallOverlayPostRecordingView;
class CallOverlayProcessingView;
class QVariantAnimation;

// The program's recording controls drawn over the call page in the call panel:
// record and stop, the recording clock, the mode picker, the processing cover,
// posting the finished recording and the recent ones, and a sidebar for
// inviting chat contacts into the call. Only drawn elements take clicks; the
// rest of the overlay lets them through to the page below.
class CallWindowOverlay : public QWidget {
    Q_OBJECT
public:
    struct Timing {
        int linkCopiedMs = 1500;  // how long "COPIED!" stays
        int sidebarSlideMs = 200; // the sidebar sliding out
    };
    static constexpr int sidebarWidth = CallOverlayContactsSidebar::columnWidth;
    // The narrowest call area that holds every view's controls whole: the
    // first panel's width less the invite column. A panel narrower than this
    // and the column together widens for the column (CallWindow).
    static constexpr int minimumCallAreaWidth = 220;

    // What the overlay reads of the call model's recording side and calls on
    // it. The constructor fills each from the call model; an owner may point
    // any of them elsewhere (and then calls refresh() on its changes). Unset
    // reads give the model's start values (no recording, Full A/V, nothing
    // saved); unset operations do nothing.
    struct ModelHooks {
        std::function<bool()> isRecording;
        std::function<RecordingMode()> recordingMode;
        std::function<bool()> showRecordingPicker;
        std::function<void(bool)> setShowRecordingPicker;
        std::function<QString()> recordingStatus;
        std::function<RecordingOutcome()> recordingOutcome;
        std::function<bool()> hasRecordingData;
        std::function<QString()> formattedRecordingDuration;
        std::function<bool()> isPosting;
        std::function<QString()> postNote;
        std::function<std::optional<QString>()> postedFloopURL;
        std::function<std::optional<QString>()> savedRecordingPath;
        std::function<QList<RecentRecording>()> recentRecordings;
        // The call page has stopped: nothing can be recorded until it loads again.
        std::function<bool()> pageStopped;
        std::function<void(RecordingMode)> startRecording;
        std::function<void()> stopRecording;
    };

    CallWindowOverlay(CallManager *callManager, ChatManager *chatManager,
                      std::function<void(const QString &privacy)> onPostFloop,
                      std::function<void(const RecentRecording &, const QString &privacy)> onPostRecent,
                      std::function<void(const FloopContact &)> onInviteContact, QWidget *parent = nullptr);
    CallWindowOverlay(CallManager *callManager, ChatManager *chatManager,
                      std::function<void(const QString &privacy)> onPostFloop,
                      std::function<void(const RecentRecording &, const QString &privacy)> onPostRecent,
                      std::function<void(const FloopContact &)> onInviteContact, const Timing &timing,
                      QWidget *parent = nullptr);
    ~CallWindowOverlay() override;

    ModelHooks model;

    // Inputs.
    CallManager *callManager() const;
    ChatManager *chatManager() const;
    const std::function<void(const QString &)> onPostFloop;
    const std::function<void(const RecentRecording &, const QString &)> onPostRecent;
    const std::function<void(const FloopContact &)> onInviteContact;
    const Timing timing;

    // State values, kept for the life of the overlay.
    QString postPrivacy() const { return m_postPrivacy; }
    void setPostPrivacy(const QString &privacy);
    bool showRecentList() const { return m_showRecentList; }
    void setShowRecentList(bool show);
    bool showContactsSidebar() const { return m_showContactsSidebar; }
    // `animated` slides the column in or out instead of switching at once.
    void setShowContactsSidebar(bool show, bool animated = false);
    QSet<QString> invitedContactIds() const { return m_invitedContactIds; }
    bool linkCopied() const { return m_linkCopied; }

    // A recording runs in Full A/V mode.
    bool isScreenCapture() const;
    // No recording runs and the status is exactly "Processing...".
    bool isProcessing() const;

    // Reads through `model`.
    bool isRecording() const;
    RecordingMode recordingMode() const;
    bool showRecordingPicker() const;
    void setShowRecordingPicker(bool show);
    QString recordingStatus() const;
    RecordingOutcome recordingOutcome() const;
    bool hasRecordingData() const;
    QString formattedRecordingDuration() const;
    bool isPosting() const;
    std::optional<QString> postedFloopURL() const;
    std::optional<QString> savedRecordingPath() const;
    QList<RecentRecording> recentRecordings() const;
    // A recording can be started: the page has not stopped.
    bool canStartRecording() const;
    void startRecording(RecordingMode mode);
    void stopRecording();
    std::optional<QString> callURL() const;
    QString hostUsername() const;

    // Actions of the views.
    void inviteContact(const FloopContact &contact);
    void copyCallLink(const QString &link);

    // The view the call area shows now (object names: "normalView",
    // "fullAVRecordingView", "processingView", "postRecordingView").
    QWidget *mainView() const;
    bool pickerShown() const;
    bool sidebarShown() const;

    // The width the invite column takes from the call area now (0 while hidden).
    int sidebarColumnWidth() const { return m_reportedColumnWidth; }

public slots:
    // Re-derives everything shown from the models and the state values.
    void refresh();

signals:
    // The invite column's width changed: the page under the overlay narrows by it,
    // so nothing of the page lies under the column.
    void sidebarColumnWidthChanged(int width);
    // What the overlay draws over the page changed: `drawn` is where it takes
    // clicks (its controls and the invite column), in its own coordinates.
    void drawnRegionChanged(const QRegion &drawn);

protected:
    void resizeEvent(QResizeEvent *event) override;
    bool event(QEvent *event) override;

private:
    void build();
    void connectViews();
    void placeSidebar();
    void updateMask();
    void setSidebarColumnWidth(int width);
    void reportColumnWidth();

    QPointer<CallManager> m_callManager;
    QPointer<ChatManager> m_chatManager;

    QString m_postPrivacy = QStringLiteral("unlisted");
    bool m_showRecentList = false;
    bool m_showContactsSidebar = false;
    QSet<QString> m_invitedContactIds;
    bool m_linkCopied = false;

    QWidget *m_callArea = nullptr;
    CallOverlayNormalView *m_normalView = nullptr;
    CallOverlayFullAVView *m_fullAVView = nullptr;
    CallOverlayProcessingView *m_processingView = nullptr;
    CallOverlayPostRecordingView *m_postRecordingView = nullptr;
    CallOverlayModePicker *m_picker = nullptr;
    QWidget *m_sidebarColumn = nullptr;
    CallOverlayContactsSidebar *m_sidebar = nullptr;
    QVariantAnimation *m_slide = nullptr;
    bool m_refreshing = false;
    int m_reportedColumnWidth = 0;
    QRegion m_drawn;
};
