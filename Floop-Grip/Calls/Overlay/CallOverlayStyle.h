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

    // The most lines a status pill along the top may take; its height is
    // bounded by the call page's own text below it (statusTextRoom).
    static constexpr int statusLines = 12;
    // The call page shows its own status ("Waiting for the other side...")
    // and call ID from this far below its top, across its whole width (its
    // #header in resources/call-host.html; the two move together).
    static constexpr int pageTextTop = 64;
    // The row of pills along the top stands this far from the call area's edges.
    static constexpr int topRowMargin = 12;
    // The padding above and below a status pill's text: thin, so that five
    // lines of the smallest font fit above the page's text.
    static constexpr int statusPadding = 3;
    // The height left for a top pill's text, given the pill's own padding above
    // and below it: a status shrinks its font to fit here, down to
    // statusFloorSize, and only then ends in an ellipsis with the whole text
    // as its tip.
    static constexpr int statusTextRoom(int padding) { return pageTextTop - topRowMargin - 2 * padding; }
    // In pixels, as the overlay sizes its fonts (a status is 10 at most).
    static constexpr double statusFloorSize = 8;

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
