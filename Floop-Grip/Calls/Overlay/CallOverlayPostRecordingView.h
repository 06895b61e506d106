#pragma once
#include "RecentRecording.h"
#include "RecordingOutcome.h"

#include <QList>
#include <QString>
#include <QWidget>
#include <optional>

class CallOverlayFittedText;
class CallOverlayPill;
class CallOverlayRecordButton;
class QLabel;
class QScrollArea;
class QVBoxLayout;

// Takes the place of the call controls once a recording is ready: post it
// with a privacy, follow the post to its link, record again, reveal the saved
// file and post one of the recent recordings.
class CallOverlayPostRecordingView : public QWidget {
    Q_OBJECT
public:
    struct State {
        bool posting = false;
        std::optional<QString> postedFloopURL;
        QString recordingStatus;
        QString postPrivacy = QStringLiteral("unlisted");
        std::optional<QString> savedRecordingPath;
        QList<RecentRecording> recentRecordings;
        bool showRecentList = false;
        // What the posting pill says instead of "Posting..." (a post waiting
        // for the film's sound, or posting it without).
        QString postNote;
        // Recording again is offered (not while the call page has stopped).
        bool canRecordAgain = true;
        // How bad the recording's end is: the status's colour.
        RecordingOutcome::Severity severity = RecordingOutcome::Severity::ok;
    };

    explicit CallOverlayPostRecordingView(QWidget *parent = nullptr);
    void setState(const State &state);

    // The last non-empty component of a path split at "/", or an empty text.
    static QString lastPathComponent(const QString &path);
    // The picture of a recent row: the thumbnail file filling 24 by 32, or none
    // when the file is missing or not an image.
    static QPixmap thumbnail(const std::optional<QString> &path);

signals:
    // Posts go out with the privacy shown when the button was pressed.
    void postFloopRequested(const QString &privacy);
    void postRecentRequested(const RecentRecording &recording, const QString &privacy);
    void privacyChosen(const QString &privacy);
    void recordAgainRequested();
    void showRecentListRequested(bool show);

private:
    void rebuildRecentRows(const QList<RecentRecording> &recordings);
    void openPostedFloop();

    State m_state;
    CallOverlayPill *m_postingPill;
    CallOverlayFittedText *m_postingLabel;
    CallOverlayPill *m_viewFloopButton;
    CallOverlayPill *m_statusPill;
    CallOverlayFittedText *m_statusLabel;
    CallOverlayPill *m_postButton;
    CallOverlayPill *m_publicSegment;
    CallOverlayPill *m_unlistedSegment;
    CallOverlayRecordButton *m_recordButton;
    CallOverlayPill *m_savedFileButton;
    QLabel *m_savedFileName;
    CallOverlayPill *m_countButton;
    QLabel *m_countLabel;
    CallOverlayPill *m_recentFrame;
    QScrollArea *m_recentScroll;
    QVBoxLayout *m_recentRows;
    QVBoxLayout *m_bottom;
    QList<RecentRecording> m_shownRecordings;
};
