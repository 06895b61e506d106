#pragma once
#include <QWidget>

class DekButton;
class DekSpinner;
class QLabel;

// The tools card of the hub's settings page: the server's log and debug pages,
// clearing the log, the debug export, the agent's folders and the app's folder,
// and reinstall or uninstall of the agent. Every tap goes to the hub.
class NimboToolsCard : public QWidget {
    Q_OBJECT
public:
    struct State {
        // A reinstall runs, started here or a setup the manager runs for an earlier hub.
        bool reinstalling = false;
        // A repair or reinstall runs: a new reinstall waits for it.
        bool repairUnderway = false;
    };
    enum class Action { viewLogs, clearLogs, fullDebug, exportDebug, files, appFolder, serverFolder, reinstall, uninstall };
    Q_ENUM(Action)

    explicit NimboToolsCard(QWidget *parent = nullptr);
    void setState(const State &state);

    // The app folder (Floop-Grip.app) that holds the running program.
    static QString applicationFolder();

signals:
    void actionRequested(NimboToolsCard::Action action);

private:
    // One tile: a symbol over a small label, on a faint rounded frame.
    DekButton *settingsButton(const QString &label, const QString &icon, const QColor &color, Action action);

    DekButton *m_reinstall = nullptr;
    DekSpinner *m_reinstallSpinner = nullptr;
    QLabel *m_reinstallLabel = nullptr;
};
