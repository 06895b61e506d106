#pragma once
#include <QColor>
#include <QFont>
#include <QPixmap>
#include <QString>

#include "RecordingOutcome.h"

class QLabel;

// Look of the call overlay: the platform's plain named colours with the
// opacities the overlay uses, its fonts and tinted symbols. The overlay sits on
// the call page rather than on the program's own surfaces, so none of this
// comes from Theme.
class CallOverlayStyle {
public:
    enum class Design { standard, monospaced, serif };

    // A recording's status reads whole at every panel size, the invite column
    // open or not: the longest (about 150 characters) takes 8 lines in the
    // narrowest call area (220 px beside the column). Only a text longer than
    // this many lines ends in an ellipsis, with the whole text as its tip.
    static constexpr int statusLines = 12;

    static QColor red(double opacity = 1);
    static QColor green(double opacity = 1);
    static QColor orange(double opacity = 1);
    static QColor blue(double opacity = 1);
    static QColor white(double opacity = 1);
    static QColor black(double opacity = 1);
    static QColor grey(double level); // an opaque sRGB grey
    // The colour of a recording's status: red for a failure (a recording,
    // save, read or post that did not happen, sound lost), orange for one
    // kept but not whole, else green.
    static QColor statusColor(RecordingOutcome::Severity severity);

    static QFont font(double points, QFont::Weight weight, Design design = Design::standard);
    // The named symbol drawn in one colour, `points` high.
    static QPixmap symbol(const QString &name, int points, const QColor &color);
    // The application's branding image, or a null pixmap when it is missing.
    static QPixmap branding(int points);
    // "<host user name or call>.<program web host>", the host part of call links.
    static QString hostLine(const QString &hostUsername);

    // A filled disc `size` points across, as a label.
    static QLabel *disc(int size, const QColor &color, QWidget *parent = nullptr);
    // A label showing the named symbol.
    static QLabel *symbolLabel(const QString &name, int points, const QColor &color, QWidget *parent = nullptr);
    // A transparent label in the given font and colour.
    static QLabel *label(const QString &text, const QFont &font, const QColor &color, QWidget *parent = nullptr);
    static void setLabelColor(QLabel *label, const QColor &color);
};
