/*
 * Shows one row per recording mode on a centred card and dims everything behind it. A row's click
 * goes out as modeChosen with its mode, while a press and release that both land outside the card
 * go out as dismissRequested. The picker does not close itself in either case; that is left to
 * whoever receives the signal.
 */
#include "CallOverlayModePicker.h"

#include "CallOverlayPill.h"
#include "CallOverlayStyle.h"

#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

using S = CallOverlayStyle;

namespace {
constexpr int cardWidth = 240;
constexpr int cardMargin = 4;

// There is no default case, so a compiler can warn when a mode is added and not handled here. The
// empty string after the switch serves values outside the enum.
QString symbolFor(RecordingMode mode)
{
    switch (mode) {
    case RecordingMode::guestVideo:
        return QStringLiteral("person.crop.rectangle");
    case RecordingMode::audioOverThumbnail:
        return QStringLiteral("photo");
    case RecordingMode::fullAV:
        return QStringLiteral("film");
    case RecordingMode::audioOnly:
        return QStringLiteral("waveform");
    }
    return {};
}

// Used for the rows' object names, such as modeRow_fullAV, and kept apart from rawValue, the text
// shown to the user.
const char *nameOf(RecordingMode mode)
{
    switch (mode) {
    case RecordingMode::guestVideo:
        return "guestVideo";
    case RecordingMode::audioOverThumbnail:
        return "audioOverThumbnail";
    case RecordingMode::fullAV:
        return "fullAV";
    case RecordingMode::audioOnly:
        return "audioOnly";
    }
    return "";
}

// The card: an opaque dark grey rounded panel, 240 wide where the call area
// has room, narrower (down to what its rows need) beside the invite column.
class Card : public QWidget {
public:
    using QWidget::QWidget;

    // Fixes only the preferred width; the height still comes from the rows in the card's layout.
    QSize sizeHint() const override { return {cardWidth, QWidget::sizeHint().height()}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(S::grey(0.12));
        p.drawRoundedRect(QRectF(rect()), 12, 12);
    }
};
} // namespace

CallOverlayModePicker::CallOverlayModePicker(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("modePicker"));
    setProperty("overlayHit", true);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(cardMargin, 0, cardMargin, 0);

    m_card = new Card(this);
    m_card->setObjectName(QStringLiteral("modePickerCard"));
    m_card->setMaximumWidth(cardWidth);
    auto *shadow = new QGraphicsDropShadowEffect(m_card);
    shadow->setColor(S::black(0.5));
    shadow->setBlurRadius(20);
    shadow->setOffset(0, 0);
    m_card->setGraphicsEffect(shadow);
    auto *card = new QVBoxLayout(m_card);
    card->setContentsMargins(0, 0, 0, 0);
    card->setSpacing(0);
    auto *title = S::label(QStringLiteral("Recording Mode"), S::font(12, QFont::DemiBold), S::white());
    title->setObjectName(QStringLiteral("modePickerTitle"));
    title->setAlignment(Qt::AlignCenter);
    title->setContentsMargins(0, 10, 0, 10);
    card->addWidget(title);

    for (const RecordingMode mode : RecordingModes::allCases()) {
        auto *row = new CallOverlayPill(m_card);
        row->setObjectName(QStringLiteral("modeRow_") + QLatin1String(nameOf(mode)));
        row->setFill(S::white(0.05), 0);
        row->row()->setContentsMargins(16, 10, 16, 10);
        row->row()->setSpacing(10);
        auto *icon = S::symbolLabel(symbolFor(mode), 16, S::white(0.8));
        icon->setFixedWidth(20);
        icon->setAlignment(Qt::AlignCenter);
        row->row()->addWidget(icon);
        row->row()->addWidget(S::label(RecordingModes::rawValue(mode), S::font(12, QFont::Normal), S::white()));
        row->row()->addStretch(1);
        // mode is captured by value because the loop variable is gone by the time a row is
        // clicked.
        connect(row, &QAbstractButton::clicked, this, [this, mode] { emit modeChosen(mode); });
        card->addWidget(row);
    }
    // The alignment keeps the card at its preferred size instead of stretching it. In a width of
    // 300 it is 240 wide; in 200 it gets the 192 left by the two margins, if its rows can be that
    // narrow.
    outer->addWidget(m_card, 0, Qt::AlignCenter);
}

void CallOverlayModePicker::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), S::black(0.4));
}

void CallOverlayModePicker::mousePressEvent(QMouseEvent *event)
{
    // Presses on the card's title and edges arrive here too; only the backdrop dismisses.
    m_pressedOnBackdrop = !m_card->geometry().contains(event->position().toPoint());
    // Accepting the press keeps it from passing on to the parent widget.
    event->accept();
}

// Both ends of the click must be on the backdrop. Pressing there and releasing on the card does
// nothing, nor does pressing on the title and dragging out.
void CallOverlayModePicker::mouseReleaseEvent(QMouseEvent *event)
{
    const bool onBackdrop = !m_card->geometry().contains(event->position().toPoint());
    event->accept();
    if (m_pressedOnBackdrop && onBackdrop)
        emit dismissRequested();
    // Each press counts for one release only.
    m_pressedOnBackdrop = false;
}
