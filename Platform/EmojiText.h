#pragma once
#include <QFont>
#include <QString>
#include <QStringView>

class QPainter;
class QRectF;

// Names and messages with emoji in them, drawn with the emoji in colour.
// Qt takes each character from the first font of its list that has it, and
// common text fonts (DejaVu Sans among them) carry black-and-white smileys,
// hearts, hands and flags: a smiley comes out grey, and a sequence joined with
// zero-width joiners or a skin tone falls apart into a grey piece and a colour
// piece. Here every emoji (one user-perceived character) gets the colour emoji
// font first; all other text keeps the widget's font, since the emoji font also
// has digits, spaces and signs such as the copyright sign in emoji style.
class EmojiText {
public:
    static QString colourFamily() { return QStringLiteral("Noto Color Emoji"); }
    // Whether one user-perceived character is an emoji to show as a picture:
    // one that is a picture by default (a smiley, a flag), or any symbol made
    // one by the emoji selector, a skin tone, a joiner or a keycap mark.
    static bool isEmoji(QStringView cluster);
    // The width of `text` on one line in `font`, the emoji in colour.
    static qreal width(const QString &text, const QFont &font);
    // `text` cut at a character boundary and ended with "…" so that it fits in
    // `width` (as it is when it fits; empty when not even "…" fits).
    static QString elided(const QString &text, const QFont &font, qreal width);
    // `text` broken into lines no wider than `width` as they are drawn, at word
    // boundaries (or anywhere in a word longer than a line); a line feed
    // starts a new line and is left out.
    static QStringList wrap(const QString &text, const QFont &font, qreal width);
    // `text` as rich text for a label: escaped, white space kept, and every
    // emoji in a span of the colour font ahead of the label's `font`.
    static QString toHtml(const QString &text, const QFont &font);
    // Draws `text` on one line in `rect` with the painter's pen, aligned as
    // QPainter::drawText would align it.
    static void draw(QPainter *painter, const QRectF &rect, Qt::Alignment alignment, const QString &text,
                     const QFont &font);
};
