/*
 * Builds the closing page: a greeting, a hint and one button that runs the finish callback. The
 * greeting follows the account, as refresh() runs once at the end of construction and again on
 * each profileChanged.
 */
#include "DoneStep.h"

#include "Eyebrow.h"
#include "FloopAccount.h"
#include "OnboardingStyle.h"
#include "PrimaryButton.h"
#include "Theme.h"

#include <QLabel>
#include <QVBoxLayout>

DoneStep::DoneStep(FloopAccount &account, std::function<void()> finish, QWidget *parent)
    : QWidget(parent), onFinish(std::move(finish)), m_account(account)
{
    using S = OnboardingStyle;
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(20);
    column->addWidget(new Eyebrow(QStringLiteral("Ready"), this));
    // Created empty; refresh() fills it in, so it must exist before the first call.
    m_greeting = S::label(QString(), S::font(46, QFont::Normal, S::Design::serif, -1), Theme::paper(), this);
    m_greeting->setObjectName(QStringLiteral("greeting"));
    column->addWidget(m_greeting);
    auto *text = S::label(QStringLiteral("floop-grip lives in your menu bar. click the floopfish any time to record, "
                                         "call, and post."),
                          S::font(13), Theme::muted(), this, true);
    column->addWidget(text);
    column->addSpacing(8);
    // onFinish is read at the click, not copied here, so one assigned after construction is used,
    // and an empty one makes the click do nothing.
    auto *button = new PrimaryButton(QStringLiteral("Enter"), false, [this] {
        if (onFinish)
            onFinish();
    }, this);
    button->setObjectName(QStringLiteral("primaryButton"));
    button->setFixedWidth(200); // the full width the design gives it, not just its text
    column->addWidget(button, 0, Qt::AlignLeft);
    connect(&m_account, &FloopAccount::profileChanged, this, &DoneStep::refresh);
    refresh();
}

void DoneStep::refresh()
{
    // There may be no profile yet, hence the fallback "friend"; a username "Mia" is greeted as
    // "mia" on the second line.
    const auto &profile = m_account.profile();
    m_greeting->setText(QStringLiteral("welcome,\n")
                        + (profile ? profile->username.toLower() : QStringLiteral("friend")));
}
