#pragma once
#include <QWidget>

class CallWindowOverlay;

// The recording-mode picker: a card of the four modes over a dimmed backdrop.
// A mode row starts a recording in that mode; a tap on the backdrop closes the
// picker without starting anything.
class CallOverlayModePicker : public QWidget {
    Q_OBJECT
public:
    explicit CallOverlayModePicker(CallWindowOverlay *overlay);
    QWidget *card() const { return m_card; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    CallWindowOverlay *m_overlay;
    QWidget *m_card;
    bool m_pressedOnBackdrop = false;
};
