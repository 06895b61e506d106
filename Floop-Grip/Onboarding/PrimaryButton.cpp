/*
 * Paints a pill-shaped button by hand and forwards its clicks to a callback. The title is kept
 * twice: as given for title(), and in capitals as the button text, which both the size hint and
 * the painting read.
 */
#include "PrimaryButton.h"

#include "OnboardingStyle.h"
#include "Theme.h"

#include <QPainter>
#include <QPainterPath>

PrimaryButton::PrimaryButton(const QString &title, bool disabled, std::function<void()> act, QWidget *parent)
    : QAbstractButton(parent), action(std::move(act))
{
    setFont(OnboardingStyle::font(10, QFont::DemiBold, OnboardingStyle::Design::standard, 2.2));
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setTitle(title);
    setDisabledState(disabled);
    // The callback is read at click time, so replacing the public member later needs no new
    // connection.
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (action)
            action();
    });
}

void PrimaryButton::setTitle(const QString &title)
{
    m_title = title;
    setText(title.toUpper());
    update();
}

void PrimaryButton::setDisabledState(bool disabled) { setEnabled(!disabled); }

QSize PrimaryButton::sizeHint() const
{
    const QFontMetrics fm(font());
    // Leaves 24 pixels on either side of the text and 15 above and below: a 16-pixel font height
    // gives a button 46 high.
    return {fm.horizontalAdvance(text()) + 48, fm.height() + 30};
}

QSize PrimaryButton::minimumSizeHint() const { return {60, sizeHint().height()}; }

void PrimaryButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Set before anything is drawn, so pill and text dim together.
    p.setOpacity(isEnabled() ? 1.0 : 0.35);
    QPainterPath pill;
    const QRectF r = rect();
    pill.addRoundedRect(r, r.height() / 2, r.height() / 2);
    p.fillPath(pill, isDown() ? Theme::paper().darker(115) : Theme::paper());
    p.setPen(Theme::bg());
    p.setFont(font());
    p.drawText(r, Qt::AlignCenter, text());
}
