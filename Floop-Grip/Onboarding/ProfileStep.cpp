/*
 * Shows either the profile or a spinner, depending on whether the account holds a profile yet. The
 * constructor builds both, subscribes to the account's change signal and then refreshes once,
 * which covers a profile loaded earlier. Later changes go through the same refresh. The button
 * calls onNext in either state, so the user is not held up by loading.
 */
#include "ProfileStep.h"

#include "ActivitySpinner.h"
#include "AvatarView.h"
#include "Eyebrow.h"
#include "FloopAccount.h"
#include "OnboardingStyle.h"
#include "PrimaryButton.h"
#include "Theme.h"

#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QVBoxLayout>

ProfileStep::ProfileStep(FloopAccount &account, std::function<void()> next, QWidget *parent)
    : QWidget(parent), onNext(std::move(next)), m_account(account)
{
    using S = OnboardingStyle;
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(18);
    column->addWidget(new Eyebrow(QStringLiteral("Step 02 \u2014 You"), this), 0, Qt::AlignHCenter);

    // Groups photo, name, handle and bio so that refresh() can show or hide them with one call.
    m_profileBox = new QWidget(this);
    auto *box = new QVBoxLayout(m_profileBox);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(18);
    // Room for the glow around the photo.
    m_photo = new AvatarView(112, 1.12, m_profileBox);
    m_photo->setObjectName(QStringLiteral("photo"));
    m_photo->setRing(2, 0.2);
    auto *glow = new QGraphicsDropShadowEffect(m_photo);
    glow->setColor(S::alpha(Theme::accentBlue(), 0.3));
    glow->setBlurRadius(30);
    // With no offset the shadow spreads evenly to all sides and reads as a glow.
    glow->setOffset(0, 0);
    m_photo->setGraphicsEffect(glow);
    box->addWidget(m_photo, 0, Qt::AlignHCenter);
    m_name = S::label(QString(), S::font(28, QFont::Normal, S::Design::serif, -0.3), Theme::paper(), m_profileBox);
    m_name->setObjectName(QStringLiteral("fullName"));
    box->addWidget(m_name, 0, Qt::AlignHCenter);
    m_handle = S::label(QString(), S::font(11, QFont::Normal, S::Design::standard, 1.2), S::alpha(Theme::paper(), 0.4),
                        m_profileBox);
    m_handle->setObjectName(QStringLiteral("handle"));
    box->addWidget(m_handle, 0, Qt::AlignHCenter);
    m_bio = S::label(QString(), S::font(12), Theme::muted(), m_profileBox, true);
    m_bio->setObjectName(QStringLiteral("bio"));
    m_bio->setAlignment(Qt::AlignHCenter);
    m_bio->setContentsMargins(20, 4, 20, 0);
    box->addWidget(m_bio);
    column->addWidget(m_profileBox);

    m_spinner = new ActivitySpinner(Theme::paper(), this);
    m_spinner->setObjectName(QStringLiteral("spinner"));
    column->addWidget(m_spinner, 0, Qt::AlignHCenter);

    column->addSpacing(16);
    auto *button = new PrimaryButton(QStringLiteral("Looks Good"), false, [this] {
        if (onNext)
            onNext();
    }, this);
    button->setObjectName(QStringLiteral("primaryButton"));
    button->setFixedWidth(260); // the full width the design gives it, not just its text
    column->addWidget(button, 0, Qt::AlignHCenter);

    // The account is held by reference and must outlive this step. The connection itself ends when
    // either object is destroyed.
    connect(&m_account, &FloopAccount::profileChanged, this, &ProfileStep::refresh);
    refresh();
}

void ProfileStep::refresh()
{
    const auto &profile = m_account.profile();
    m_profileBox->setVisible(profile.has_value());
    m_spinner->setVisible(!profile.has_value());
    // The labels keep their old contents here, but they are hidden along with the box.
    if (!profile)
        return;
    m_photo->load(profile->avatarURL);
    m_name->setText(profile->fullName);
    // The @ is added here, so the username is expected without it: "floop" is shown as "@FLOOP".
    m_handle->setText((QStringLiteral("@") + profile->username).toUpper());
    m_bio->setText(profile->bio);
    // A hidden label takes no room in the layout, so an empty bio leaves no gap for its margins.
    m_bio->setVisible(!profile->bio.isEmpty());
}
