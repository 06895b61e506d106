#pragma once
#include <QWidget>

class CallWindowOverlay;
class QLabel;

// While a Full A/V recording runs, the only overlay content: a small block in
// the top-right corner with the clock, the stop square and the branding line,
// leaving the call page free to be filmed.
class CallOverlayFullAVView : public QWidget {
    Q_OBJECT
public:
    explicit CallOverlayFullAVView(CallWindowOverlay *overlay);
    void refresh();

private:
    CallWindowOverlay *m_overlay;
    QLabel *m_clock;
    QLabel *m_host;
};
