/*
 * Covers its area with a half-transparent black and centres a spinner, a fixed caption and a line
 * for the host on it. The constructor builds all of it, and setHostUsername later replaces only
 * the host text.
 */
#include "CallOverlayProcessingView.h"

#include "CallOverlaySpinner.h"
#include "CallOverlayFittedText.h"
#include "CallOverlayStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

using S = CallOverlayStyle;

CallOverlayProcessingView::CallOverlayProcessingView(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("processingView"));
    setProperty("overlayHit", true);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    column->addStretch(1);
    // A regular spinner, 1.2 times its size.
    column->addWidget(new CallOverlaySpinner(38, S::white(0.85)), 0, Qt::AlignHCenter);
    auto *caption = S::label(QStringLiteral("+clipmaxxing.."), S::font(16, QFont::Medium, S::Design::monospaced),
                             S::white(0.8));
    caption->setObjectName(QStringLiteral("processingCaption"));
    column->addWidget(caption, 0, Qt::AlignHCenter);

    auto *branding = new QHBoxLayout;
    branding->setSpacing(5);
    const QPixmap fish = S::branding(14);
    // Without the picture the host line stands alone, with no gap kept for it.
    if (!fish.isNull()) {
        auto *image = new QLabel;
        image->setPixmap(fish);
        image->setFixedSize(14, 14);
        branding->addWidget(image);
    }
    // A long host name ends in an ellipsis within the call area.
    m_host = new CallOverlayFittedText(1);
    m_host->setFont(S::font(10, QFont::Medium));
    S::setLabelColor(m_host, S::white(0.4));
    m_host->setObjectName(QStringLiteral("hostLine"));
    branding->addWidget(m_host);
    column->addLayout(branding);
    // The alignment can be set only once the row is in the column. It keeps picture and host name
    // together in the middle instead of spreading the row over the full width.
    column->setAlignment(branding, Qt::AlignHCenter);
    column->addStretch(1);
}

void CallOverlayProcessingView::setHostUsername(const QString &hostUsername)
{
    m_host->setText(S::hostLine(hostUsername));
}

void CallOverlayProcessingView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    // Child widgets are painted after their parent, so the spinner and texts lie above this.
    p.fillRect(rect(), S::black(0.5));
}
