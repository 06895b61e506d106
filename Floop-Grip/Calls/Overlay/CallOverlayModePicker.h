#pragma once
#include "RecordingMode.h"

#include <QWidget>

// The recording-mode picker: a card of the four modes over a dimmed backdrop.
// A mode row starts a recording in that mode; a tap on the backdrop closes the
// picker without starting anything.
class CallOverlayModePicker : public QWidget {
    Q_OBJECT
public:
    explicit CallOverlayModePicker(QWidget *parent = nullptr);
    QWidget *card() const { return m_card; }

signals:
    void modeChosen(RecordingMode mode);
    void dismissRequested();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    QWidget *m_card;
    bool m_pressedOnBackdrop = false;
};
