/*
 * Wraps, fits and paints the label's text itself. wrap breaks the text into lines, and the size
 * hints, the elision test and the painting all rely on it, so the space asked for matches what is
 * drawn. Once fitInto has been called, applyFit picks the font again after a change of text or
 * width, starting each time from m_baseFont. Set the wanted font before fitInto, since that is
 * where the base is taken from.
 */
#include "CallOverlayFittedText.h"

#include <QEvent>
#include <QHelpEvent>
#include <QPainter>
#include <QTextLayout>
#include <QToolTip>

namespace {
// The narrowest a fitted text is laid out: a few characters a line.
constexpr int minimumCharacters = 8;
// How far the font shrinks a step (pixels or points, as it is sized) while it
// looks for the size that fits.
constexpr qreal shrinkStep = 1;
} // namespace

CallOverlayFittedText::CallOverlayFittedText(int maxLines, QWidget *parent)
    : QLabel(parent)
    , m_maxLines(qMax(1, maxLines))
{
    // Wrapping is drawn here; the flag tells layouts the height follows the width.
    setWordWrap(true);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
}

// Takes the font in use now as the full size. A later call starts from whatever font is shown
// then, which may already have shrunk.
void CallOverlayFittedText::fitInto(int height, qreal floorSize)
{
    m_baseFont = font();
    m_fitHeight = qMax(1, height);
    // pixelSize() is -1 for a font sized in points, so a positive value tells the two units apart.
    const qreal base = m_baseFont.pixelSize() > 0 ? m_baseFont.pixelSize() : m_baseFont.pointSizeF();
    // Keeps the floor from exceeding the base: with a base of 10 and a floor of 12 the floor
    // becomes 10, and the text is never enlarged.
    m_floorSize = qMin(floorSize, base);
    applyFit();
    updateGeometry();
}

// QLabel::setText is not virtual, so a call through a QLabel pointer skips the refit.
void CallOverlayFittedText::setText(const QString &text)
{
    QLabel::setText(text);
    applyFit();
}

int CallOverlayFittedText::linesAllowed(const QFont &font) const
{
    if (m_fitHeight <= 0)
        return m_maxLines;
    // Smaller fonts allow more lines: in a height of 40, a line spacing of 12 gives 3 lines and
    // one of 10 gives 4, if m_maxLines permits. A height below one line still gives 1.
    return qBound(1, m_fitHeight / QFontMetrics(font).lineSpacing(), m_maxLines);
}

QFont CallOverlayFittedText::fontFor(int width) const
{
    if (m_fitHeight <= 0)
        return font();
    // The overlay sizes its fonts in pixels; a font sized in points shrinks in points.
    const bool pixels = m_baseFont.pixelSize() > 0;
    const qreal base = pixels ? m_baseFont.pixelSize() : m_baseFont.pointSizeF();
    QFont f = m_baseFont;
    const auto setSize = [&f, pixels](qreal size) {
        if (pixels)
            f.setPixelSize(qMax(1, qRound(size)));
        else
            f.setPointSizeF(size);
    };
    // With a base of 10 and a floor of 7 this tries 10, 9 and 8, then falls through to 7 untested,
    // where the text may still be cut. The width test matters for unwrapped text, which is one
    // line however long it is.
    for (qreal size = base; size > m_floorSize; size -= shrinkStep) {
        setSize(size);
        const QList<Line> lines = wrap(width, f);
        if (lines.size() <= linesAllowed(f) && lines.last().naturalWidth <= width)
            return f;
    }
    setSize(m_floorSize);
    return f;
}

void CallOverlayFittedText::applyFit()
{
    if (m_fitHeight <= 0)
        return;
    const QFont fitted = fontFor(contentsRect().width());
    // Setting a font makes the label lay itself out again, so an unchanged one is not set.
    if (fitted != font())
        setFont(fitted);
}

void CallOverlayFittedText::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    applyFit();
}

QList<CallOverlayFittedText::Line> CallOverlayFittedText::wrap(int width, const QFont &font) const
{
    QList<Line> lines;
    const QString shown = text();
    QTextLayout layout(shown, font);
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
    // Callers use last() on the result, so it must never be empty.
    if (lines.isEmpty())
        lines.append({0, 0});
    return lines;
}

int CallOverlayFittedText::linesNeeded(int width) const
{
    return int(wrap(width, font()).size());
}

bool CallOverlayFittedText::isElided() const
{
    const int width = contentsRect().width();
    const QList<Line> lines = wrap(width, font());
    return lines.size() > maxLines() || lines.last().naturalWidth > width;
}

// Measured in the base font, so the width asked for does not shrink along with the fitted font.
// The extra pixel covers widths rounded down to whole pixels, which could otherwise make the text
// wrap at its own hint.
QSize CallOverlayFittedText::sizeHint() const
{
    const QMargins m = contentsMargins();
    const QFontMetrics fm(baseFont());
    int widest = 0;
    for (const QString &line : text().split(QLatin1Char('\n')))
        widest = qMax(widest, fm.horizontalAdvance(line));
    const int width = widest + 1;
    return QSize(width + m.left() + m.right(), heightForWidth(width + m.left() + m.right()));
}

QSize CallOverlayFittedText::minimumSizeHint() const
{
    const QMargins m = contentsMargins();
    // A text shorter than eight average characters needs only its own width: at 6 pixels a
    // character the limit is 48, but a 30 pixel text asks for 31.
    const int width = qMin(sizeHint().width() - m.left() - m.right(),
                           QFontMetrics(baseFont()).averageCharWidth() * minimumCharacters);
    return QSize(width + m.left() + m.right(), heightForWidth(width + m.left() + m.right()));
}

int CallOverlayFittedText::heightForWidth(int width) const
{
    const QMargins m = contentsMargins();
    const int content = width - m.left() - m.right();
    // Works out the font for the width in question, not the one shown now, so the answer holds
    // before the label is resized.
    const QFont f = fontFor(content);
    const int lines = qMin(int(wrap(content, f).size()), linesAllowed(f));
    return lines * QFontMetrics(f).lineSpacing() + m.top() + m.bottom();
}

void CallOverlayFittedText::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setFont(font());
    p.setPen(palette().color(foregroundRole()));
    const QRect area = contentsRect();
    const QFontMetrics fm(font());
    const QString shown = text();
    const QList<Line> lines = wrap(area.width(), font());
    const int count = int(qMin<qsizetype>(lines.size(), maxLines()));
    // Centred when the label is given more height than its lines take.
    int y = area.top() + qMax(0, (area.height() - count * fm.lineSpacing()) / 2);
    for (int i = 0; i < count; ++i) {
        QString line = shown.mid(lines[i].start, lines[i].length).trimmed();
        // The last visible line is given all the remaining text, so the ellipsis falls at its
        // right edge. With 5 lines and room for 3, the third is cut from everything after the
        // second; simplified() turns line breaks into spaces.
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
