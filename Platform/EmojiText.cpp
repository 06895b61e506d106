#include "EmojiText.h"

#include <QPainter>
#include <QTextBoundaryFinder>
#include <QTextCharFormat>
#include <QTextLayout>
#include <algorithm>

namespace {
struct Range {
    char32_t first;
    char32_t last;
};

bool within(char32_t c, std::initializer_list<Range> ranges)
{
    return std::any_of(ranges.begin(), ranges.end(), [c](const Range &r) { return c >= r.first && c <= r.last; });
}

// Shown as a picture without a selector (Unicode's Emoji_Presentation, with the
// planes of pictographs taken whole: a font without them falls back anyway).
bool picturedByDefault(char32_t c)
{
    return within(c, {{0x231A, 0x231B}, {0x23E9, 0x23EC}, {0x23F0, 0x23F0}, {0x23F3, 0x23F3}, {0x25FD, 0x25FE},
                      {0x2614, 0x2615}, {0x2648, 0x2653}, {0x267F, 0x267F}, {0x2693, 0x2693}, {0x26A1, 0x26A1},
                      {0x26AA, 0x26AB}, {0x26BD, 0x26BE}, {0x26C4, 0x26C5}, {0x26CE, 0x26CE}, {0x26D4, 0x26D4},
                      {0x26EA, 0x26EA}, {0x26F2, 0x26F3}, {0x26F5, 0x26F5}, {0x26FA, 0x26FA}, {0x26FD, 0x26FD},
                      {0x2705, 0x2705}, {0x270A, 0x270B}, {0x2728, 0x2728}, {0x274C, 0x274C}, {0x274E, 0x274E},
                      {0x2753, 0x2755}, {0x2757, 0x2757}, {0x2795, 0x2797}, {0x27B0, 0x27B0}, {0x27BF, 0x27BF},
                      {0x2B1B, 0x2B1C}, {0x2B50, 0x2B50}, {0x2B55, 0x2B55}, {0x1F004, 0x1F004},
                      {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F1E6, 0x1F1FF},
                      {0x1F201, 0x1F201}, {0x1F21A, 0x1F21A}, {0x1F22F, 0x1F22F}, {0x1F232, 0x1F236},
                      {0x1F238, 0x1F23A}, {0x1F250, 0x1F251}, {0x1F300, 0x1F6FF}, {0x1F7E0, 0x1F7F0},
                      {0x1F900, 0x1F9FF}, {0x1FA70, 0x1FAFF}});
}

// Symbols that may join other emoji into one picture (Extended_Pictographic,
// in broad strokes).
bool pictographic(char32_t c)
{
    return c == 0x00A9 || c == 0x00AE || c == 0x203C || c == 0x2049 || c == 0x2122 || c == 0x2139
           || within(c, {{0x2194, 0x21AA}, {0x2300, 0x23FF}, {0x24C2, 0x24C2}, {0x25AA, 0x25FE}, {0x2600, 0x27BF},
                         {0x2934, 0x2935}, {0x2B05, 0x2B55}, {0x3030, 0x3030}, {0x303D, 0x303D}, {0x3297, 0x3299},
                         {0x1F000, 0x1FAFF}});
}

QStringList familiesOf(const QFont &font)
{
    const QStringList families = font.families();
    return families.isEmpty() ? QStringList{font.family()} : families;
}

// The text as it is laid out, and its emoji stretches as formats in `font`.
// The emoji selector U+FE0F is left out of emoji: the colour font has no
// glyph for it (its sequences are made without it), and a character from
// another font in the middle of a sequence would break it into pieces.
struct Shown {
    QString text;
    QList<QTextLayout::FormatRange> formats;
    // Where each character of `text` (and its end) lies in the text given;
    // empty when the two are the same.
    QList<qsizetype> source;
};

Shown shown(const QString &text, const QFont &font, bool withSource = false)
{
    // Plain text costs nothing more: no character that starts an emoji lies
    // below U+00A9.
    if (std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() < 0xA9; }))
        return {text, {}, {}};
    Shown out;
    out.text.reserve(text.size());
    QTextCharFormat emoji;
    emoji.setFontFamilies(QStringList{EmojiText::colourFamily()} + familiesOf(font));
    QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    for (qsizetype end = clusters.toNextBoundary(); end != -1; start = end, end = clusters.toNextBoundary()) {
        const QStringView cluster = QStringView(text).mid(start, end - start);
        if (!EmojiText::isEmoji(cluster)) {
            out.text += cluster;
            if (withSource)
                for (qsizetype i = start; i < end; ++i)
                    out.source.append(i);
            continue;
        }
        const int at = int(out.text.size());
        for (qsizetype i = start; i < end; ++i)
            if (text.at(i).unicode() != 0xFE0F) {
                out.text += text.at(i);
                if (withSource)
                    out.source.append(i);
            }
        const int length = int(out.text.size()) - at;
        if (!out.formats.isEmpty() && out.formats.last().start + out.formats.last().length == at)
            out.formats.last().length += length;
        else
            out.formats.append({at, length, emoji});
    }
    if (withSource)
        out.source.append(text.size());
    return out;
}

// One laid-out line of `text` in `font` (the layout's own); `option` picks
// alignment and direction.
void layOut(QTextLayout &layout, const QString &text, const QFont &font, const QTextOption &option, qreal lineWidth)
{
    Shown s = shown(text, font);
    layout.setText(s.text);
    layout.setTextOption(option);
    layout.setFormats(s.formats);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    if (line.isValid()) {
        line.setLineWidth(lineWidth);
        line.setPosition(QPointF(0, 0));
    }
    layout.endLayout();
}
} // namespace

bool EmojiText::isEmoji(QStringView cluster)
{
    if (cluster.isEmpty())
        return false;
    const QList<uint> points = cluster.toUcs4();
    const char32_t first = points.first();
    bool selector = false, joiner = false, tone = false, keycap = false;
    for (uint c : points) {
        if (c == 0xFE0E)
            return false; // asked for as text
        selector |= c == 0xFE0F;
        joiner |= c == 0x200D;
        tone |= c >= 0x1F3FB && c <= 0x1F3FF;
        keycap |= c == 0x20E3;
    }
    if (selector || keycap)
        return true;
    if (picturedByDefault(first))
        return true;
    return (joiner || tone) && pictographic(first);
}

qreal EmojiText::width(const QString &text, const QFont &font)
{
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    QTextLayout layout(QString(), font);
    layOut(layout, text, font, option, 0);
    return layout.lineCount() ? layout.lineAt(0).naturalTextWidth() : 0;
}

QString EmojiText::elided(const QString &text, const QFont &font, qreal available)
{
    if (width(text, font) <= available)
        return text;
    const QString ellipsis(QChar(0x2026));
    QList<qsizetype> ends; // where each user-perceived character ends
    QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, text);
    for (qsizetype end = clusters.toNextBoundary(); end != -1; end = clusters.toNextBoundary())
        ends.append(end);
    if (ends.isEmpty())
        return QString();
    // A character is at least a pixel wide, so no more than `available` of
    // them fit: long messages are not laid out whole again and again.
    qsizetype fits = 0; // characters known to fit before "…"
    qsizetype tooMany = std::min<qsizetype>(ends.size(), qsizetype(std::max<qreal>(available, 0)) + 1);
    if (width(text.left(ends[tooMany - 1]) + ellipsis, font) <= available)
        fits = tooMany; // zero-width characters: the cut stays at the bound
    while (tooMany - fits > 1) {
        const qsizetype middle = (fits + tooMany) / 2;
        if (width(text.left(ends[middle - 1]) + ellipsis, font) <= available)
            fits = middle;
        else
            tooMany = middle;
    }
    if (fits == 0)
        return width(ellipsis, font) <= available ? ellipsis : QString();
    return text.left(ends[fits - 1]) + ellipsis;
}

QStringList EmojiText::wrap(const QString &text, const QFont &font, qreal width)
{
    QStringList lines;
    for (const QString &paragraph : text.split(QLatin1Char('\n'))) {
        const Shown s = shown(paragraph, font, true);
        QTextLayout layout(s.text, font);
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.setFormats(s.formats);
        layout.beginLayout();
        const auto at = [&](int shownAt) { return s.source.isEmpty() ? qsizetype(shownAt) : s.source.at(shownAt); };
        bool any = false;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(std::max<qreal>(width, 1));
            const qsizetype from = at(line.textStart());
            // A line ends where the next one starts: the selectors shown as
            // nothing stay with the emoji before them.
            const qsizetype to = at(line.textStart() + line.textLength());
            lines << paragraph.mid(from, to - from);
            any = true;
        }
        layout.endLayout();
        if (!any)
            lines << QString();
    }
    return lines;
}

QString EmojiText::toHtml(const QString &text, const QFont &font)
{
    if (std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() < 0xA9; }))
        return text.toHtmlEscaped();
    QStringList families{colourFamily()};
    families += familiesOf(font);
    for (QString &f : families)
        f = QLatin1Char('\'') + f.toHtmlEscaped().replace(QLatin1Char('\''), QStringLiteral("&#39;")) + QLatin1Char('\'');
    const QString open = QStringLiteral("<span style=\"font-family:%1\">").arg(families.join(QLatin1Char(',')));
    QString out;
    QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    bool inEmoji = false;
    for (qsizetype end = clusters.toNextBoundary(); end != -1; start = end, end = clusters.toNextBoundary()) {
        const QString cluster = text.mid(start, end - start);
        const bool emoji = isEmoji(cluster);
        if (emoji != inEmoji)
            out += emoji ? open : QStringLiteral("</span>");
        inEmoji = emoji;
        if (emoji) {
            QString bare = cluster;
            bare.remove(QChar(0xFE0F));
            out += bare.toHtmlEscaped();
        } else {
            out += cluster.toHtmlEscaped();
        }
    }
    if (inEmoji)
        out += QStringLiteral("</span>");
    return out;
}

void EmojiText::draw(QPainter *painter, const QRectF &rect, Qt::Alignment alignment, const QString &text,
                     const QFont &font)
{
    QTextOption option(alignment & Qt::AlignHorizontal_Mask);
    option.setWrapMode(QTextOption::NoWrap);
    // As QPainter::drawText does: the painter's direction sets the paragraph's.
    option.setTextDirection(painter->layoutDirection());
    QTextLayout layout(QString(), font, painter->device());
    layOut(layout, text, font, option, rect.width());
    if (!layout.lineCount())
        return;
    const qreal height = layout.lineAt(0).height();
    qreal y = rect.top();
    if (alignment & Qt::AlignVCenter)
        y += (rect.height() - height) / 2;
    else if (alignment & Qt::AlignBottom)
        y += rect.height() - height;
    layout.draw(painter, QPointF(rect.left(), y));
}
