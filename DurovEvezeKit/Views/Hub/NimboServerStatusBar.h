#pragma once
#include "NimboServerStatus.h"

#include <QString>
#include <QWidget>
#include <optional>

class DekButton;
class DekSpinner;
class DekSymbol;
class QLabel;

// The home screen's one-line server indicator: a spinner with the running
// action's label, or the status dot and text with START/STOP and restart.
class NimboServerStatusBar : public QWidget {
    Q_OBJECT
public:
    struct State {
        // The server action whose step runs (see NimboServerActions::serverActionLabel).
        std::optional<QString> serverAction;
        NimboServerStatus::Case status = NimboServerStatus::Case::unknown;
    };

    explicit NimboServerStatusBar(const State &state, QWidget *parent = nullptr);
    void setState(const State &state);

signals:
    void startOrStopRequested();
    void restartRequested();

private:
    void refresh();

    State m_state;
    DekSpinner *m_spinner = nullptr;
    QLabel *m_actionLabel = nullptr;
    QLabel *m_dot = nullptr;
    QLabel *m_statusText = nullptr;
    DekButton *m_startStop = nullptr;
    QLabel *m_startStopLabel = nullptr;
    DekButton *m_restart = nullptr;
};
