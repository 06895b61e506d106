#pragma once
#include <QWidget>
#include <functional>

class FloopAccount;
class QLabel;

// The last page: greets the user by name and finishes the onboarding.
class DoneStep : public QWidget {
    Q_OBJECT
public:
    DoneStep(FloopAccount &account, std::function<void()> onFinish, QWidget *parent = nullptr);
    std::function<void()> onFinish;

private:
    void refresh();
    FloopAccount &m_account;
    QLabel *m_greeting;
};
