#pragma once
#include <QWidget>

class CallOverlayPill;
class CallOverlayRecordButton;
class CallWindowOverlay;
class QLabel;

// The overlay's call controls: the recording badge in the top-right corner
// while a recording runs, and the record/stop button at the bottom right.
class CallOverlayNormalView : public QWidget {
    Q_OBJECT
public:
    explicit CallOverlayNormalView(CallWindowOverlay *overlay);
    void refresh();

private:
    CallWindowOverlay *m_overlay;
    CallOverlayPill *m_badge;
    QLabel *m_badgeText;
    CallOverlayPill *m_inviteButton;
    CallOverlayRecordButton *m_recordButton;
};
