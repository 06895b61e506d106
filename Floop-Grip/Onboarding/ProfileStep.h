#pragma once
#include <QWidget>
#include <functional>

class ActivitySpinner;
class AvatarView;
class FloopAccount;
class QLabel;

// Shows the signed-in user's profile for a last look, or a spinner until the
// account has loaded it.
class ProfileStep : public QWidget {
    Q_OBJECT
public:
    ProfileStep(FloopAccount &account, std::function<void()> onNext, QWidget *parent = nullptr);
    std::function<void()> onNext;

private:
    void refresh();
    FloopAccount &m_account;
    QWidget *m_profileBox;
    AvatarView *m_photo;
    QLabel *m_name;
    QLabel *m_handle;
    QLabel *m_bio;
    ActivitySpinner *m_spinner;
};
