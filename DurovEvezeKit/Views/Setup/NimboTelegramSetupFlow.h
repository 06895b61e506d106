#pragma once
#include <QUrl>
#include <QWidget>

class DekButton;
class QLineEdit;

// The Telegram setup guide inside the notifications card: three numbered steps
// with links and QR codes, the bot token and chat ID fields, and a connect
// button. The hub keeps the values and runs the test; the values are stored
// only after a test message went through.
class NimboTelegramSetupFlow : public QWidget {
    Q_OBJECT
public:
    struct State {
        QString token;
        QString chatId;
        // The test message is on its way.
        bool testing = false;
        // The test message went through and the values are stored.
        bool connected = false;
        // The last test message did not go through.
        bool failed = false;
    };

    // Telegram's public deep-link host.
    static constexpr const char *deepLinkHost = "t.me";
    static QUrl botFatherLink();
    static QUrl userInfoBotLink();

    explicit NimboTelegramSetupFlow(QWidget *parent = nullptr);
    void setState(const State &state);

signals:
    void tokenEdited(const QString &token);
    void chatIdEdited(const QString &chatId);
    void linkRequested(const QUrl &link);
    // Both values are filled in: send the test message.
    void connectRequested();
    void doneRequested();

private:
    QWidget *stepBlock(const QString &step, const QString &title, const QString &hint, const QString &buttonName,
                       const QString &buttonText, const QUrl &link);
    QLineEdit *field(const QString &name, const QString &placeholder);

    QLineEdit *m_token = nullptr;
    QLineEdit *m_chatId = nullptr;
    QWidget *m_failure = nullptr;
    QWidget *m_testing = nullptr;
    QWidget *m_success = nullptr;
    DekButton *m_done = nullptr;
    DekButton *m_connect = nullptr;
};
