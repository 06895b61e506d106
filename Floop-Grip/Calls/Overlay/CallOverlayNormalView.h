#pragma once
#include "RecordingMode.h"
#include "RecordingOutcome.h"

#include <QString>
#include <QWidget>

class CallOverlayFittedText;
class CallOverlayPill;
class CallOverlayRecordButton;
class QLabel;

// The overlay's call controls: the recording badge in the top-right corner
// while a recording runs, and the record/stop button at the bottom right.
class CallOverlayNormalView : public QWidget {
    Q_OBJECT
public:
    struct State {
        bool recording = false;
        QString formattedDuration;
        // Contacts can be invited and their sidebar is not open.
        bool canOpenContacts = false;
        // Why the last recording left nothing to post (shown while not recording).
        QString failedStatus;
        // A recording can be started (not while the call page has stopped).
        bool canStartRecording = true;
        // How bad that is: the status's colour.
        RecordingOutcome::Severity failedSeverity = RecordingOutcome::Severity::failure;
    };

    explicit CallOverlayNormalView(QWidget *parent = nullptr);
    void setState(const State &state);

signals:
    void openContactsRequested();
    void startRecordingRequested(RecordingMode mode);
    void stopRecordingRequested();

private:
    State m_state;
    CallOverlayPill *m_badge;
    QLabel *m_badgeText;
    CallOverlayPill *m_statusPill;
    CallOverlayFittedText *m_statusLabel;
    CallOverlayPill *m_inviteButton;
    CallOverlayRecordButton *m_recordButton;
};
