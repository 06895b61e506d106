/*
 * Builds the overlay's colours, fonts, pixmaps and small labels on request and keeps no state of
 * its own. The named colours share one helper that adds the opacity, and statusColor picks among
 * them by severity. Pixmaps are made for the application's device pixel ratio, so they stay sharp
 * on dense screens. The label makers build on the same pieces: symbolLabel wraps symbol, and label
 * colours its text through setLabelColor.
 */
#include "CallOverlayStyle.h"

#include "Endpoints.h"
#include "Paths.h"
#include "Symbols.h"

#include <QFileInfo>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QUrl>

namespace {
QColor withOpacity(int r, int g, int b, double opacity)
{
    QColor c(r, g, b);
    c.setAlphaF(float(opacity));
    return c;
}
} // namespace

QColor CallOverlayStyle::red(double opacity) { return withOpacity(255, 59, 48, opacity); }
QColor CallOverlayStyle::green(double opacity) { return withOpacity(52, 199, 89, opacity); }
QColor CallOverlayStyle::orange(double opacity) { return withOpacity(255, 149, 0, opacity); }
QColor CallOverlayStyle::blue(double opacity) { return withOpacity(10, 132, 255, opacity); }
QColor CallOverlayStyle::white(double opacity) { return withOpacity(255, 255, 255, opacity); }
QColor CallOverlayStyle::black(double opacity) { return withOpacity(0, 0, 0, opacity); }

// The level runs from 0 (black) to 1 (white) and is rounded to a byte: 0.5 gives 128. Outside that
// range the colour would be invalid.
QColor CallOverlayStyle::grey(double level)
{
    const int v = qRound(level * 255);
    return QColor(v, v, v);
}

QColor CallOverlayStyle::statusColor(RecordingOutcome::Severity severity)
{
    switch (severity) {
    case RecordingOutcome::Severity::failure: return red();
    case RecordingOutcome::Severity::warning: return orange();
    case RecordingOutcome::Severity::ok: break;
    }
    return green();
}

QFont CallOverlayStyle::font(double points, QFont::Weight weight, Design design)
{
    QFont f = design == Design::monospaced ? QFontDatabase::systemFont(QFontDatabase::FixedFont)
                                           : QGuiApplication::font();
    if (design == Design::serif) {
        f.setFamily(QStringLiteral("serif"));
        f.setStyleHint(QFont::Serif);
    }
    // One point of the layout is one pixel on screen.
    f.setPixelSize(qMax(1, qRound(points)));
    f.setWeight(weight);
    return f;
}

QPixmap CallOverlayStyle::symbol(const QString &name, int points, const QColor &color)
{
    const qreal ratio = qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
    QPixmap pm = Symbols::icon(name).pixmap(QSize(points, points), ratio);
    if (pm.isNull())
        return pm;
    QPainter p(&pm);
    // SourceIn keeps the symbol's own alpha and takes the colour from the fill, so the shape and
    // its soft edges stay while the original colours go. The fill's alpha multiplies in, so a half
    // opaque colour gives a half opaque symbol.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(pm.rect(), color);
    p.end();
    return pm;
}

QPixmap CallOverlayStyle::branding(int points)
{
    const QString file = Paths::resources() + QStringLiteral("/images/floopfish.svg");
    if (!QFileInfo::exists(file))
        return {};
    const qreal ratio = qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
    return QIcon(file).pixmap(QSize(points, points), ratio);
}

QString CallOverlayStyle::hostLine(const QString &hostUsername)
{
    const QString label = hostUsername.isEmpty() ? QStringLiteral("call") : hostUsername;
    // Only the host of the address is used, without scheme, port or path. An empty user name gives
    // "call." followed by that host.
    return label + QLatin1Char('.') + QUrl(Endpoints::current().programWeb).host();
}

QLabel *CallOverlayStyle::label(const QString &text, const QFont &font, const QColor &color, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setFont(font);
    setLabelColor(l, color);
    return l;
}

void CallOverlayStyle::setLabelColor(QLabel *label, const QColor &color)
{
    // Inside a button a label would otherwise draw in the button's text role.
    label->setForegroundRole(QPalette::WindowText);
    // The palette is copied, changed and set back, which leaves the label's other colour roles as
    // they were.
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, color);
    label->setPalette(pal);
}

QLabel *CallOverlayStyle::disc(int size, const QColor &color, QWidget *parent)
{
    const qreal ratio = qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
    // The pixmap is sized in device pixels but drawn in logical ones: a 24 point disc at ratio 1.5
    // has 36 pixels a side. The ratio must be set before the painter opens, or the ellipse would
    // fill only a part of it.
    QPixmap pm(QSize(size, size) * ratio);
    pm.setDevicePixelRatio(ratio);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(QRectF(0, 0, size, size));
    p.end();
    auto *l = new QLabel(parent);
    l->setPixmap(pm);
    l->setFixedSize(size, size);
    return l;
}

QLabel *CallOverlayStyle::symbolLabel(const QString &name, int points, const QColor &color, QWidget *parent)
{
    auto *l = new QLabel(parent);
    l->setPixmap(symbol(name, points, color));
    l->setFixedSize(points, points);
    return l;
}
