/*
 * Hands the settings cards the hub theme's colours, plus one fixed green and a heading style. The
 * action delays live in a single process-wide object that setTiming() overwrites, so a reference
 * taken earlier from timing() sees the new values too.
 */
#include "NimboHubCards.h"

#include "DekLook.h"
#include "NimboManager.h"
#include "NimboView.h"

#include <QLabel>

namespace {
// Built on first use, so it does not depend on the order in which static objects are initialised.
NimboHubCards::Timing &currentTiming()
{
    static NimboHubCards::Timing timing;
    return timing;
}
} // namespace

const QColor &NimboHubCards::card() { return NimboView::T::card(); }
const QColor &NimboHubCards::paper() { return NimboView::T::paper(); }
const QColor &NimboHubCards::muted() { return NimboView::T::muted(); }
const QColor &NimboHubCards::blue() { return NimboView::T::blue(); }
const QColor &NimboHubCards::purple() { return NimboView::T::purple(); }
const QColor &NimboHubCards::orange() { return NimboView::T::orange(); }

const QColor &NimboHubCards::green()
{
    static const QColor color = DekLook::rgb(52, 199, 89);
    return color;
}

QLabel *NimboHubCards::sectionLabel(const QString &text)
{
    return DekLook::label(text, DekLook::font(10, QFont::Medium, DekLook::Design::standard, 2),
                          DekLook::alpha(muted(), 0.4));
}

const NimboHubCards::Timing &NimboHubCards::timing() { return currentTiming(); }
void NimboHubCards::setTiming(const Timing &timing) { currentTiming() = timing; }

void NimboHubCards::discard(QWidget *widget)
{
    if (!widget)
        return;
    // Hidden first, because a visible widget that loses its parent would become a window of its
    // own.
    widget->hide();
    widget->setParent(nullptr);
    widget->deleteLater();
}
