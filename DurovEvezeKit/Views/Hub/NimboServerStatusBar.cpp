/*
 * Draws a one-line server indicator with two faces: a spinner and caption while something is
 * pending, or a dot, a status text and buttons once the server is known to be running or stopped.
 * The constructor and setState both store a full State and end in refresh, which chooses the face
 * from m_state. Clicks are passed on as signals and change nothing here; the bar looks different
 * when its owner calls setState again.
 */
#include "NimboServerStatusBar.h"

#include "DekButton.h"
#include "DekLook.h"
#include "DekSpinner.h"
#include "DekSymbol.h"
#include "NimboHubCards.h"
#include "NimboServerActions.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>

namespace {
using T = NimboHubCards;
// In logical pixels, the dot's diameter and the width of the glow around it. The label and the
// pixmap both measure kDot + 2 * kGlow, 6 + 2 * 3 = 12, and must keep the same formula or the glow
// would be cut off.
constexpr int kDot = 6;
constexpr int kGlow = 3;

// The dot with its soft shadow of the same colour.
QPixmap dotPixmap(const QColor &color, qreal dpr)
{
    const int side = kDot + 2 * kGlow;
    // The pixmap is allocated in device pixels, 24 by 24 at a ratio of 2. The ratio is set before
    // the painter opens, so the drawing below can stay in logical units from 0 to 12.
    QPixmap pm(QSize(side, side) * dpr);
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const QPointF c(side / 2.0, side / 2.0);
    QRadialGradient glow(c, kDot / 2.0 + kGlow);
    // The gradient's radius is 6, which puts this stop at 2.4, under the dot's own radius of 3.
    // The fade is therefore already under way where the glow comes out from behind the dot.
    glow.setColorAt(0.4, DekLook::alpha(color, 0.4));
    glow.setColorAt(1.0, Qt::transparent);
    p.setBrush(glow);
    p.drawEllipse(c, kDot / 2.0 + kGlow, kDot / 2.0 + kGlow);
    p.setBrush(color);
    p.drawEllipse(c, kDot / 2.0, kDot / 2.0);
    return pm;
}
} // namespace

NimboServerStatusBar::NimboServerStatusBar(const State &state, QWidget *parent) : QWidget(parent), m_state(state)
{
    setObjectName(QStringLiteral("serverStatusBar"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(5);
    row->addStretch(1);

    const QFont small = DekLook::font(10, QFont::Normal);
    m_spinner = new DekSpinner(12, T::purple());
    m_spinner->setObjectName(QStringLiteral("serverActionSpinner"));
    row->addWidget(m_spinner);
    m_actionLabel = DekLook::label(QString(), small, DekLook::alpha(T::muted(), 0.6));
    m_actionLabel->setObjectName(QStringLiteral("serverActionLabel"));
    row->addWidget(m_actionLabel);

    m_dot = new QLabel;
    m_dot->setObjectName(QStringLiteral("serverDot"));
    m_dot->setFixedSize(kDot + 2 * kGlow, kDot + 2 * kGlow);
    row->addWidget(m_dot);
    m_statusText = DekLook::label(QString(), small, T::muted());
    m_statusText->setObjectName(QStringLiteral("serverStatusText"));
    row->addWidget(m_statusText);

    m_startStop = new DekButton;
    m_startStop->setObjectName(QStringLiteral("serverStartStopButton"));
    m_startStop->row()->setContentsMargins(8, 3, 8, 3);
    m_startStopLabel = DekLook::label(QString(), DekLook::font(8, QFont::DemiBold, DekLook::Design::standard, 0.8),
                                      T::purple());
    m_startStopLabel->setObjectName(QStringLiteral("serverStartStopLabel"));
    m_startStop->row()->addWidget(m_startStopLabel);
    connect(m_startStop, &QAbstractButton::clicked, this, &NimboServerStatusBar::startOrStopRequested);
    row->addWidget(m_startStop);

    m_restart = new DekButton;
    m_restart->setObjectName(QStringLiteral("serverRestartButton"));
    m_restart->row()->addWidget(
        new DekSymbol(QStringLiteral("arrow.clockwise"), 9, DekLook::alpha(T::muted(), 0.35)));
    connect(m_restart, &QAbstractButton::clicked, this, &NimboServerStatusBar::restartRequested);
    row->addWidget(m_restart);

    // Comes last because refresh dereferences the widgets created above.
    refresh();
}

void NimboServerStatusBar::setState(const State &state)
{
    m_state = state;
    refresh();
}

void NimboServerStatusBar::refresh()
{
    const std::optional<QString> &action = m_state.serverAction;
    const NimboServerStatus::Case status = m_state.status;

    // An unknown status counts as busy even without an action, so a bar given a default State
    // starts with the spinner and the waiting text.
    const bool busy = action.has_value() || status == NimboServerStatus::Case::unknown;
    m_spinner->setVisible(busy);
    m_actionLabel->setVisible(busy);
    m_dot->setVisible(!busy);
    m_statusText->setVisible(!busy);
    m_startStop->setVisible(!busy);
    const bool running = status == NimboServerStatus::Case::running;
    m_restart->setVisible(!busy && running);
    // An action's label wins over the waiting text when both apply. The early return leaves old
    // texts in the hidden widgets, and the next pass that shows them sets them afresh.
    if (busy) {
        m_actionLabel->setText(action ? NimboServerActions::serverActionLabel(*action)
                                      : QStringLiteral("Cooking up..."));
        return;
    }
    const QColor base = running ? T::green() : T::orange();
    m_dot->setPixmap(dotPixmap(base, devicePixelRatioF()));
    m_statusText->setText(running ? QStringLiteral("Server running") : QStringLiteral("Server stopped"));
    DekLook::setTextColor(m_statusText, running ? DekLook::alpha(T::muted(), 0.5) : DekLook::alpha(T::orange(), 0.8));
    m_startStopLabel->setText(running ? QStringLiteral("STOP") : QStringLiteral("START"));
    DekLook::setTextColor(m_startStopLabel, running ? DekLook::alpha(T::orange(), 0.7) : T::purple());
    // Built from a default style at each pass, so nothing of the previous colour carries over.
    DekBox::Style face;
    face.shape = DekBox::Shape::capsule;
    face.fill = DekLook::alpha(running ? T::orange() : T::purple(), 0.08);
    m_startStop->setBoxStyle(face);
}
