#pragma once
#include <QWidget>

class CallWindowOverlay;
class QLabel;

// Covers the call page, dimmed, while a stopped recording is being finished.
class CallOverlayProcessingView : public QWidget {
    Q_OBJECT
public:
    explicit CallOverlayProcessingView(CallWindowOverlay *overlay);
    void refresh();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    CallWindowOverlay *m_overlay;
    QLabel *m_host;
};
