#pragma once
#include <QColor>
#include <QFont>
#include <QPixmap>
#include <QString>

class QLabel;
class QWidget;

// Small drawing helpers shared by the main view's pages: fonts in pixel sizes,
// colours at an opacity, tinted symbols and plain text labels.
class ShellStyle {
public:
    // The product's two signature characters: the floopfish motif and the agent.
    static QString motifEmoji();
    static QString agentEmoji();

    static QFont font(double pixelSize, QFont::Weight weight = QFont::Normal, double letterSpacing = 0);
    static QFont monoFont(double pixelSize, QFont::Weight weight = QFont::Normal);
    static QColor alpha(const QColor &color, double opacity);
    // "rgba(r,g,b,a)" for style sheets.
    static QString css(const QColor &color);
    // The named symbol drawn at `pixelSize` in one colour.
    static QPixmap symbol(const QString &name, int pixelSize, const QColor &color);
    static QLabel *label(const QString &text, const QFont &font, const QColor &color, QWidget *parent = nullptr);
    static void setLabelColor(QLabel *label, const QColor &color);
    // A fully grey-scaled picture of an emoji, brightened by `brighten` (0..1).
    static QPixmap greyEmoji(const QString &emoji, int pixelSize, double brighten);
};
