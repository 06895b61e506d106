/*
 * Builds the column of kicker, heading, paragraph and button, and calls onNext when the button is
 * clicked. Nothing changes after construction: the page's only state is the callback.
 */
#include "WelcomeStep.h"

#include "OnboardingStyle.h"
#include "PrimaryButton.h"
#include "Theme.h"

#include <QLabel>
#include <QVBoxLayout>

WelcomeStep::WelcomeStep(std::function<void()> next, QWidget *parent) : QWidget(parent), onNext(std::move(next))
{
    using S = OnboardingStyle;
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(22);
    auto *kicker = S::label(QStringLiteral("THE FUTURE IS"), S::font(11, QFont::DemiBold, S::Design::standard, 3),
                            S::alpha(Theme::paper(), 0.6), this);
    kicker->setObjectName(QStringLiteral("kicker"));
    column->addWidget(kicker);
    // The line break is part of the text, so the heading is split at the same place whatever the
    // page's width.
    auto *heading = S::label(QStringLiteral("agentic\nsocial media"), S::font(54, QFont::Normal, S::Design::serif, -1.5),
                             Theme::paper(), this);
    heading->setObjectName(QStringLiteral("heading"));
    column->addWidget(heading);
    auto *paragraph = S::label(QStringLiteral("welcome to floop-grip \u2014 the creators of agentic social media. "
                                              "a cleaner, sharper, more useful social layer."),
                               S::font(13), Theme::muted(), this, true);
    paragraph->setObjectName(QStringLiteral("paragraph"));
    // Keeps the lines short even when the page is wider.
    paragraph->setMaximumWidth(360);
    column->addWidget(paragraph);
    column->addSpacing(8);
    // The lambda reads onNext when clicked, so the public member may be replaced after
    // construction; while it is empty, a click does nothing.
    auto *button = new PrimaryButton(QStringLiteral("Get Started"), false, [this] {
        if (onNext)
            onNext();
    }, this);
    button->setObjectName(QStringLiteral("primaryButton"));
    // Overrides the button's expanding size policy, which would otherwise let it grow.
    button->setFixedWidth(200); // the full width the design gives it, not just its text
    column->addWidget(button, 0, Qt::AlignLeft);
}
