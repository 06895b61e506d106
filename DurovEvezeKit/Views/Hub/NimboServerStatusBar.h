#pragma once
#include <QPointer>
#include <QWidget>

class DekButton;
class DekSpinner;
class DekSymbol;
class NimboView;
class QLabel;

// The home screen's one-line server indicator: a spinner with the running
// action's label, or the status dot and text with START/STOP and restart.
class NimboServerStatusBar : public QWidget {
    Q_OBJECT
public:
    explicit NimboServerStatusBar(NimboView *hub, QWidget *parent = nullptr);

private:
    void refresh();

    QPointer<NimboView> m_hub;
    DekSpinner *m_spinner = nullptr;
    QLabel *m_actionLabel = nullptr;
    QLabel *m_dot = nullptr;
    QLabel *m_statusText = nullptr;
    DekButton *m_startStop = nullptr;
    QLabel *m_startStopLabel = nullptr;
    DekButton *m_restart = nullptr;
};
