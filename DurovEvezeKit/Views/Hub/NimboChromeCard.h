#pragma once
#include "NimboManager.h"

#include <QWidget>

class DekBox;
class DekButton;
class DekSpinner;
class QLabel;
class QVBoxLayout;

// The agent browser and service-logins card of the hub's settings page: whether
// the agent's own Chromium is there (install, open, reset, refresh), a warning
// while its launch agent still starts Google Chrome, and the web services and
// command-line tools the agent server reports with their sign-in state.
class NimboChromeCard : public QWidget {
    Q_OBJECT
public:
    struct State {
        // The agent's launch agent still starts Google Chrome.
        bool needsChromiumMigration = false;
        bool chromiumInstalled = false;
        // A Chromium download runs, whoever started it.
        bool installingChromium = false;
        bool checkingLogins = false;
        QList<NimboManager::ServiceStatus> services;
    };

    explicit NimboChromeCard(const State &state, QWidget *parent = nullptr);
    void setState(const State &state);

    static QString serviceEmoji(const QString &icon);
    static QString serviceDescription(const QString &icon);

signals:
    // The card came on screen: the sign-in states are worth asking for again.
    void appeared();
    void switchToChromiumRequested();
    void installChromiumRequested();
    void openBrowserRequested();
    void resetBrowserRequested();
    void refreshLoginsRequested();
    void loginPageRequested(const QString &loginUrl);

protected:
    void showEvent(QShowEvent *event) override;

private:
    void refresh();
    QWidget *serviceRow(const NimboManager::ServiceStatus &svc, bool tappable);
    void rebuildLists(const QList<NimboManager::ServiceStatus> &statuses);

    State m_state;
    QWidget *m_migration = nullptr;
    DekBox *m_installDot = nullptr;
    QLabel *m_installText = nullptr;
    QWidget *m_installForm = nullptr;
    DekButton *m_install = nullptr;
    DekSpinner *m_installSpinner = nullptr;
    QLabel *m_installLabel = nullptr;
    QWidget *m_controls = nullptr;
    QWidget *m_loading = nullptr;
    QWidget *m_browserSection = nullptr;
    QVBoxLayout *m_browserRows = nullptr;
    QWidget *m_cliSection = nullptr;
    QVBoxLayout *m_cliRows = nullptr;
    QList<NimboManager::ServiceStatus> m_shown;
    bool m_listsBuilt = false;
};
