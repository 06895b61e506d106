#pragma once
#include <QPointer>
#include <QWidget>

class DekBox;
class DekButton;
class DekSymbol;
class NimboTelegramSetupFlow;
class NimboView;
class QLabel;

// The notifications card of the hub's settings page: the platform chat (with a
// one-tap test) and Telegram (disconnect, or the setup flow grown in place).
class NimboNotificationsCard : public QWidget {
    Q_OBJECT
public:
    explicit NimboNotificationsCard(NimboView *hub, QWidget *parent = nullptr);
    void refresh();
    // The TEST action: asks the host to send a test chat message; the check mark follows a little later.
    void sendFloopChatTest();

private:
    QPointer<NimboView> m_hub;
    DekButton *m_chatTest = nullptr;
    DekSymbol *m_chatSent = nullptr;
    DekBox *m_telegramDot = nullptr;
    QLabel *m_telegramStatus = nullptr;
    DekButton *m_disconnect = nullptr;
    DekButton *m_setup = nullptr;
    QWidget *m_divider = nullptr;
    NimboTelegramSetupFlow *m_flow = nullptr;
    DekButton *m_startOver = nullptr;
};
