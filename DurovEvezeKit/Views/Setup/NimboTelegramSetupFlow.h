#pragma once
#include <QPointer>
#include <QUrl>
#include <QWidget>

class DekBox;
class DekButton;
class NimboView;
class QLabel;
class QLineEdit;

// The Telegram setup guide inside the notifications card: three numbered steps
// with links and QR codes, the bot token and chat ID fields, and a connect
// button that stores the values only after a test message went through.
class NimboTelegramSetupFlow : public QWidget {
    Q_OBJECT
public:
    // Telegram's public deep-link host.
    static constexpr const char *deepLinkHost = "t.me";
    static QUrl botFatherLink();
    static QUrl userInfoBotLink();

    explicit NimboTelegramSetupFlow(NimboView *hub, QWidget *parent = nullptr);
    void refresh();

private:
    QWidget *stepBlock(const QString &step, const QString &title, const QString &hint, const QString &buttonName,
                       const QString &buttonText, const QUrl &link);
    QLineEdit *field(const QString &name, const QString &placeholder);
    void connectTelegram();

    QPointer<NimboView> m_hub;
    QLineEdit *m_token = nullptr;
    QLineEdit *m_chatId = nullptr;
    QWidget *m_failure = nullptr;
    QWidget *m_testing = nullptr;
    QWidget *m_success = nullptr;
    DekButton *m_done = nullptr;
    DekButton *m_connect = nullptr;
};
