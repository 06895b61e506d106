#include "CallOverlayFittedText.h"

#include <QEvent>
#include <QHelpEvent>
#include <QPainter>
#include <QTextLayout>
#include <QToolTip>

namespace {
// The narrowest a fitted text is laid out: a few characters a line.
constexpr int minimumCharacters = 8;
} // namespace

CallOverlayFittedText::CallOverlayFittedText(int maxLines, QWidget *parent)
    : QLabel(parent)
    , m_maxLines(qMax(1, maxLines))
{
    // Wrapping is drawn here; the flag tells layouts the height follows the width.
    setWordWrap(true);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
}

QList<CallOverlayFittedText::Line> CallOverlayFittedText::wrap(int width) const
{
    QList<Line> lines;
    const QString shown = text();
    QTextLayout layout(shown, font());
    QTextOption option;
    // A word longer than the line (a path) breaks rather than being cut.
    option.setWrapMode(m_maxLines > 1 ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::NoWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(qMax(1, width));
        lines.append({line.textStart(), line.textLength(), line.naturalTextWidth()});
    }
    layout.endLayout();
    if (lines.isEmpty())
        lines.append({0, 0});
    return lines;
}

int CallOverlayFittedText::linesNeeded(int width) const
{
    return int(wrap(width).size());
}

bool CallOverlayFittedText::isElided() const
{
    const int width = contentsRect().width();
    const QList<Line> lines = wrap(width);
    return lines.size() > m_maxLines || lines.last().naturalWidth > width;
}

QSize CallOverlayFittedText::sizeHint() const
{
    const QMargins m = contentsMargins();
    const QFontMetrics fm(font());
    int widest = 0;
    for (const QString &line : text().split(QLatin1Char('\n')))
        widest = qMax(widest, fm.horizontalAdvance(line));
    const int width = widest + 1;
    return QSize(width + m.left() + m.right(), heightForWidth(width + m.left() + m.right()));
}

QSize CallOverlayFittedText::minimumSizeHint() const
{
    const QMargins m = contentsMargins();
    const int width = qMin(sizeHint().width() - m.left() - m.right(),
                           QFontMetrics(font()).averageCharWidth() * minimumCharacters);
    return QSize(width + m.left() + m.right(), heightForWidth(width + m.left() + m.right()));
}

int CallOverlayFittedText::heightForWidth(int width) const
{
    const QMargins m = contentsMargins();
    const int lines = qMin(linesNeeded(width - m.left() - m.right()), m_maxLines);
    return lines * QFontMetrics(font()).lineSpacing() + m.top() + m.bottom();
}

void CallOverlayFittedText::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setFont(font());
    p.setPen(palette().color(foregroundRole()));
    const QRect area = contentsRect();
    const QFontMetrics fm(font());
    const QString shown = text();
    const QList<Line> lines = wrap(area.width());
    const int count = int(qMin<qsizetype>(lines.size(), m_maxLines));
    // Centred when the label is given more height than its lines take.
    int y = area.top() + qMax(0, (area.height() - count * fm.lineSpacing()) / 2);
    for (int i = 0; i < count; ++i) {
        QString line = shown.mid(lines[i].start, lines[i].length).trimmed();
        if (i == count - 1 && lines.size() > count)
            line = fm.elidedText(shown.mid(lines[i].start).simplified(), Qt::ElideRight, area.width());
        else if (lines[i].naturalWidth > area.width())
            line = fm.elidedText(line, Qt::ElideRight, area.width());
        const Qt::Alignment horizontal = alignment() & Qt::AlignHorizontal_Mask;
        const QRect row(area.left(), y, area.width(), fm.lineSpacing());
        p.drawText(row, int(horizontal ? horizontal : Qt::AlignLeft) | Qt::AlignVCenter | Qt::TextSingleLine, line);
        y += fm.lineSpacing();
    }
}

bool CallOverlayFittedText::event(QEvent *event)
{
    // Only a text that is cut needs its tip.
    if (event->type() == QEvent::ToolTip && toolTip().isEmpty()) {
        auto *help = static_cast<QHelpEvent *>(event);
        if (isElided())
            QToolTip::showText(help->globalPos(), text(), this);
        else
            QToolTip::hideText();
        return true;
    }
    return QLabel::event(event);
}
