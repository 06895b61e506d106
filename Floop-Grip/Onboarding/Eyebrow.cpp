/*
 * A label that upper-cases its text once at construction, so a later setText() shows the text as
 * given.
 */
#include "Eyebrow.h"

#include "OnboardingStyle.h"
#include "Theme.h"

Eyebrow::Eyebrow(const QString &text, QWidget *parent) : QLabel(text.toUpper(), parent)
{
    setTextFormat(Qt::PlainText);
    setFont(OnboardingStyle::font(9, QFont::DemiBold, OnboardingStyle::Design::standard, 2.6));
    OnboardingStyle::setLabelColour(this, OnboardingStyle::alpha(Theme::paper(), 0.55));
}
