#pragma once
#include <QPointer>
#include <QUrl>
#include <QWidget>
#include <functional>

class DekButton;
class DekSpinner;
class NimboView;
class QLabel;

// The tools card of the hub's settings page: the server's log and debug pages,
// clearing the log, the debug export, the agent's folders and the app's folder,
// and reinstall or uninstall of the agent.
class NimboToolsCard : public QWidget {
    Q_OBJECT
public:
    explicit NimboToolsCard(NimboView *hub, QWidget *parent = nullptr);
    void refresh();

    // One tile: a symbol over a small label, on a faint rounded frame.
    DekButton *settingsButton(const QString &label, const QString &icon, const QColor &color,
                              std::function<void()> action);
    // The app folder (Floop-Grip.app) that holds the running program.
    static QString applicationFolder();

private:
    void open(const QUrl &url);

    QPointer<NimboView> m_hub;
    DekButton *m_reinstall = nullptr;
    DekSpinner *m_reinstallSpinner = nullptr;
    QLabel *m_reinstallLabel = nullptr;
};
