#pragma once
#include <QPointer>
#include <QString>
#include <QWidget>

class DekBox;
class DekButton;
class DekSymbol;
class NimboManager;
class QLabel;

// The notifications card of the hub's settings page: the platform chat (with a
// one-tap test) and Telegram (disconnect, or the setup flow grown in place).
class NimboNotificationsCard : public QWidget {
    Q_OBJECT
public:
    struct State {
        // A test chat message went out: a check mark takes the TEST button's place.
        bool floopChatTestSent = false;
        bool showTelegramSetup = false;
        // The setup flow is past its intro and not done: it can be started over.
        bool telegramSetupUnderway = false;
    };

    // `setupFlow` is the Telegram setup guide, shown under the rows while the setup is open.
    NimboNotificationsCard(NimboManager *manager, const QString &floopUsername, QWidget *setupFlow,
                           const State &state, QWidget *parent = nullptr);
    void setState(const State &state);
    // The TEST action: asks the host to send a test chat message; the check mark follows a little later.
    void sendFloopChatTest();

signals:
    void floopChatTestRequested();
    void telegramSetupRequested();
    void telegramStartOverRequested();

private:
    void refresh();

    QPointer<NimboManager> m_manager;
    State m_state;
    DekButton *m_chatTest = nullptr;
    DekSymbol *m_chatSent = nullptr;
    DekBox *m_telegramDot = nullptr;
    QLabel *m_telegramStatus = nullptr;
    DekButton *m_disconnect = nullptr;
    DekButton *m_setup = nullptr;
    QWidget *m_divider = nullptr;
    QWidget *m_flow = nullptr;
    DekButton *m_startOver = nullptr;
};
