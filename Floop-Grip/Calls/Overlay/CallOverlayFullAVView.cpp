/*
 * Lays out a clock pill with a stop square above a branding line and pushes both into the
 * top-right corner. The widgets are built once in the constructor; setState replaces only the two
 * texts. No recording state is kept here: the stop square's click goes out as a signal and the
 * owner acts on it.
 */
#include "CallOverlayFullAVView.h"

#include "CallOverlayPill.h"
#include "CallOverlayFittedText.h"
#include "CallOverlayStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

using S = CallOverlayStyle;

namespace {
// The white stop square of the recording pill.
class StopSquare : public QAbstractButton {
public:
    // Uses only the clicked signal inherited from QAbstractButton, so the class needs no Q_OBJECT.
    // Without a focus policy, clicking it leaves the keyboard focus where it was.
    explicit StopSquare(QWidget *parent)
        : QAbstractButton(parent)
    {
        setFixedSize(12, 12);
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(S::white());
        p.drawRoundedRect(QRectF(0, 0, 12, 12), 2, 2);
    }
};
} // namespace

CallOverlayFullAVView::CallOverlayFullAVView(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("fullAVRecordingView"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 12, 12, 0);
    row->addStretch(1);
    auto *block = new QVBoxLayout;
    block->setSpacing(4);

    // The pill is a button as well, but nothing is connected to its click; only the square inside
    // it asks to stop.
    auto *pill = new CallOverlayPill(this);
    pill->setObjectName(QStringLiteral("recordingPill"));
    pill->setProperty("overlayHit", true);
    pill->setFill(S::black(0.35), 20);
    pill->row()->setContentsMargins(12, 7, 12, 7);
    pill->row()->setSpacing(8);
    pill->row()->addWidget(S::disc(6, S::red()));
    m_clock = S::label(QString(), S::font(13, QFont::Medium, S::Design::monospaced), S::white());
    m_clock->setObjectName(QStringLiteral("recordingClock"));
    pill->row()->addWidget(m_clock);
    auto *stop = new StopSquare(pill);
    stop->setObjectName(QStringLiteral("stopButton"));
    connect(stop, &QAbstractButton::clicked, this, &CallOverlayFullAVView::stopRecordingRequested);
    pill->row()->addWidget(stop);
    block->addWidget(pill, 0, Qt::AlignRight);

    auto *branding = new CallOverlayPill(this);
    branding->setProperty("overlayHit", true);
    branding->row()->setContentsMargins(0, 0, 4, 0);
    branding->row()->setSpacing(5);
    const QPixmap fish = S::branding(16);
    // Without a picture the branding line is the host text alone, with no empty 16 pixel gap
    // before it.
    if (!fish.isNull()) {
        auto *image = new QLabel;
        image->setPixmap(fish);
        image->setFixedSize(16, 16);
        image->setObjectName(QStringLiteral("brandingImage"));
        branding->row()->addWidget(image);
    }
    // A long host name ends in an ellipsis within the call area.
    m_host = new CallOverlayFittedText(1);
    m_host->setFont(S::font(10, QFont::Medium));
    S::setLabelColor(m_host, S::white(0.5));
    m_host->setObjectName(QStringLiteral("hostLine"));
    branding->row()->addWidget(m_host);
    block->addWidget(branding, 0, Qt::AlignRight);

    row->addLayout(block);
    column->addLayout(row);
    column->addStretch(1);
}

void CallOverlayFullAVView::setState(const State &state)
{
    m_clock->setText(state.formattedDuration);
    // m_host is a QLabel pointer, so this calls QLabel::setText and skips the font fitting. That
    // is enough while fitInto is not used on this label; the ellipsis is worked out when it is
    // painted.
    m_host->setText(S::hostLine(state.hostUsername));
}
