/*
 * Draws a small fixed-size card that follows an uploader's state. Both uploader signals and
 * setWaitingNote lead to refresh, which recomputes percentage, bar and status together, so the
 * card needs nothing from the signals themselves. While a waiting note is set, it takes the place
 * of the uploader's figures. The uploader is not owned and may disappear first.
 */
#include "QuickFloopUploadingView.h"

#include "FloopUploader.h"

#include <QFontMetrics>
#include <QLabel>
#include <QProgressBar>
#include <QTextLayout>
#include <QVBoxLayout>
#include <cmath>

namespace {
// Finer than whole percents, so the bar can move while the number stands still: 0.456 sets 456
// while the label reads 46%.
constexpr int kBarSteps = 1000;
// 224 pixels: the card's width less the left and right margins set in the constructor; change them
// together.
constexpr int kStatusWidth = 280 - 2 * 28;
} // namespace

QuickFloopUploadingView::QuickFloopUploadingView(FloopUploader *uploader, QWidget *parent)
    : HudCard(parent, 28), m_uploader(uploader)
{
    setFixedSize(280, 220);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 28, 28, 28);
    layout->setSpacing(20);
    layout->setAlignment(Qt::AlignCenter);

    layout->addWidget(label(QStringLiteral("QUICK FLOOP · POSTING"), hudFont(9, QFont::DemiBold, 3.0), 0.55, this));
    m_percent = label(percentText(0), hudFont(34, QFont::ExtraLight, 1.0, true), 1.0, this);
    m_percent->setObjectName(QStringLiteral("percent"));
    layout->addWidget(m_percent);

    m_bar = new QProgressBar(this);
    m_bar->setObjectName(QStringLiteral("progressBar"));
    m_bar->setRange(0, kBarSteps);
    m_bar->setTextVisible(false);
    m_bar->setFixedSize(220, 4);
    m_bar->setStyleSheet(QStringLiteral("QProgressBar { background: rgba(255,255,255,40); border: none;"
                                        " border-radius: 2px; }"
                                        " QProgressBar::chunk { background: white; border-radius: 2px; }"));
    layout->addWidget(m_bar, 0, Qt::AlignCenter);

    m_status = label(QString(), hudFont(8, QFont::DemiBold, 1.6), 0.5, this);
    m_status->setObjectName(QStringLiteral("status"));
    m_status->setWordWrap(true);
    layout->addWidget(m_status);

    if (uploader) {
        connect(uploader, &FloopUploader::progressChanged, this, &QuickFloopUploadingView::refresh);
        connect(uploader, &FloopUploader::uploadStatusChanged, this, &QuickFloopUploadingView::refresh);
    }
    refresh();
}

QString QuickFloopUploadingView::percentText(double progress)
{
    return QString::number(std::lround(progress * 100)) + QLatin1Char('%');
}

// Lets QTextLayout choose the breaks, then joins the lines with newlines. If two lines are allowed
// and the text needs three, everything from the second line on is elided to the width, so the cut
// shows. Zero lines give an empty string.
QString QuickFloopUploadingView::fitToLines(const QString &text, const QFont &font, int width, int lines)
{
    QTextLayout layout(text, font);
    layout.beginLayout();
    QStringList out;
    for (int i = 0; i < lines; ++i) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        const QString part = text.mid(line.textStart(), line.textLength());
        if (i == lines - 1 && line.textStart() + line.textLength() < text.size()) {
            out.append(QFontMetrics(font).elidedText(text.mid(line.textStart()).simplified(), Qt::ElideRight, width));
            break;
        }
        out.append(part.trimmed());
    }
    layout.endLayout();
    return out.join(QLatin1Char('\n'));
}

void QuickFloopUploadingView::setWaitingNote(const QString &note)
{
    m_waitingNote = note;
    refresh();
}

void QuickFloopUploadingView::refresh()
{
    const bool waiting = !m_waitingNote.isEmpty();
    const double progress = m_uploader && !waiting ? m_uploader->progress() : 0.0;
    const QString status = waiting ? m_waitingNote : m_uploader ? m_uploader->uploadStatus() : QString();
    m_percent->setText(percentText(progress));
    // QProgressBar ignores a value outside its range, so the progress is clamped first.
    m_bar->setValue(int(std::lround(std::clamp(progress, 0.0, 1.0) * kBarSteps)));
    m_status->setVisible(!status.isEmpty());
    // Upper case comes first, because the fit must measure the letters that are shown.
    m_status->setText(fitToLines(status.toUpper(), m_status->font(), kStatusWidth, statusLines));
}
