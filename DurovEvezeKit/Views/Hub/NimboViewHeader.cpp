// The hub's header: wordmark or the settings title, the way into and out of the
// settings page, the keep-awake switch and the server status dot.
#include "NimboView.h"

#include "DekBox.h"
#include "DekButton.h"
#include "DekLook.h"
#include "DekSymbol.h"
#include "NimboEmoji.h"
#include "NimboManager.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QRadialGradient>

namespace {
// Helpers paint the wordmark's glowing emoji and the status dot into pixmaps at the screen's pixel
// ratio; the hub's methods build the header once and afterwards only show, hide or recolour its
// parts. buildHeader must run before refreshHeader, which uses the stored widget pointers
// unchecked. The page buttons write view state through updateState, while the keep-awake button
// calls the manager. Both title and wordmark sit in the row, with one visible at a time.
constexpr int kDotSize = 8;
// Added on each side, so the dot's picture and its label are both 8 + 2 * 3 = 14 across.
constexpr int kDotGlow = 3;
// Where the wordmark's spark is drawn, from its place at the end of the wordmark.
constexpr QPoint kSparklesOffset{-2, -8};

// A box blur of an image's alpha, three passes (close to a gaussian).
QImage blurred(const QImage &source, int radius)
{
    QImage img = source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // With no radius the converted image returns with its colours; tinted uses only the alpha, so
    // callers see no difference.
    if (radius <= 0)
        return img;
    const int w = img.width();
    const int h = img.height();
    QList<int> alpha(w * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            alpha[y * w + x] = qAlpha(img.pixel(x, y));
    // Three passes of r pixels add up to the asked reach: radius 12 gives r = 4 and spreads 3 * 4
    // = 12 pixels. The minimum of 1 keeps a small radius from blurring nothing.
    const int r = qMax(1, radius / 3);
    QList<int> tmp(w * h);
    for (int pass = 0; pass < 3; ++pass) {
        // Each pass averages along rows into tmp and then down columns back into alpha. The
        // separate buffer matters: averaging in place would read values already blurred.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // n counts only samples inside the image, so edges do not fade. At x = 0 with r =
                // 4 the sum covers columns 0 to 4 and is divided by 5, not 9. The pixel itself
                // always counts, so n is never zero.
                int sum = 0, n = 0;
                for (int k = -r; k <= r; ++k)
                    if (x + k >= 0 && x + k < w) {
                        sum += alpha[y * w + x + k];
                        ++n;
                    }
                tmp[y * w + x] = sum / n;
            }
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                int sum = 0, n = 0;
                for (int k = -r; k <= r; ++k)
                    if (y + k >= 0 && y + k < h) {
                        sum += tmp[(y + k) * w + x];
                        ++n;
                    }
                alpha[y * w + x] = sum / n;
            }
    }
    QImage out(w, h, QImage::Format_ARGB32_Premultiplied);
    // The result is white carrying the blurred alpha. The format stores premultiplied values, so
    // alpha 128 is written as 128 in all four channels.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            out.setPixel(x, y, qPremultiply(qRgba(255, 255, 255, alpha[y * w + x])));
    return out;
}

// SourceIn keeps the fill colour in proportion to the mask's alpha and drops the mask's own
// colour. The opacities multiply: a colour at 0.6 over half-covered pixels ends near 0.3.
QImage tinted(const QImage &mask, const QColor &color)
{
    QImage out = mask;
    QPainter p(&out);
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(out.rect(), color);
    return out;
}

// The agent emoji drawn grey and brightened, glowing purple.
QPixmap glowingEmoji(const QColor &purple, qreal dpr)
{
    const int margin = 6;
    QFont font = DekLook::font(18, QFont::Normal);
    const QFontMetrics fm(font);
    const QString emoji = NimboEmoji::agent();
    // The minimum width keeps the image from being empty if the font reports no advance for the
    // emoji.
    const QSize glyph(qMax(1, fm.horizontalAdvance(emoji)), fm.height());
    const QSize size = (glyph + QSize(2 * margin, 2 * margin)) * dpr;
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        // The block ends the painter before the pixels are read and rewritten below.
        QPainter p(&image);
        // Drawing stays in logical units while the image holds dpr times as many pixels each way.
        p.scale(dpr, dpr);
        p.setFont(font);
        p.setPen(Qt::white);
        p.drawText(QRect(QPoint(margin, margin), glyph), Qt::AlignCenter, emoji);
    }
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            // The weights below need true colours; premultiplied channels of a half-transparent
            // edge pixel would read about half as bright.
            const QRgb px = qUnpremultiply(image.pixel(x, y));
            const int a = qAlpha(px);
            if (a == 0)
                continue;
            const double grey = 0.2126 * qRed(px) + 0.7152 * qGreen(px) + 0.0722 * qBlue(px);
            // The lift is 0.4 * 255 = 102: a grey of 100 becomes about 202, while 180 would reach
            // 282 and is capped at 255.
            const int v = qBound(0, int(grey + 0.4 * 255), 255);
            image.setPixel(x, y, qPremultiply(qRgba(v, v, v, a)));
        }
    QImage out(size, QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    {
        QPainter p(&out);
        // Painted from back to front: a wide faint glow, a tighter stronger one, then the sharp
        // glyph.
        p.drawImage(0, 0, tinted(blurred(image, qRound(12 * dpr)), DekLook::alpha(purple, 0.3)));
        p.drawImage(0, 0, tinted(blurred(image, qRound(6 * dpr)), DekLook::alpha(purple, 0.6)));
        p.drawImage(0, 0, image);
    }
    // The glow may spill a little beside the glyph; the row keeps the glyph's own width.
    const int spill = 2;
    // With margin 6 and spill 2 the kept part starts at (4, 2) and is 4 wider and 8 taller than
    // the glyph, in logical units before the scaling by dpr.
    const QRect keep(QPoint(margin - spill, margin - 2 * spill) * dpr,
                     QSize(glyph.width() + 2 * spill, glyph.height() + 4 * spill) * dpr);
    QPixmap pm = QPixmap::fromImage(out.copy(keep));
    // Without the ratio, the label would show the picture dpr times too large.
    pm.setDevicePixelRatio(dpr);
    return pm;
}

QPixmap statusDot(const QColor &color, qreal dpr)
{
    const int side = kDotSize + 2 * kDotGlow;
    QPixmap pm(QSize(side, side) * dpr);
    // Set before the painter opens, so the drawing below works in logical units.
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF c(side / 2.0, side / 2.0);
    QRadialGradient glow(c, side / 2.0);
    // The gradient's radius is 7, so the fade starts at 3.5, just under the solid dot of radius 4.
    // What shows is the ring from 4 to 7, falling from about 0.43 opacity to none.
    glow.setColorAt(0.5, DekLook::alpha(color, 0.5));
    glow.setColorAt(1.0, DekLook::alpha(color, 0.0));
    p.setPen(Qt::NoPen);
    p.setBrush(glow);
    p.drawEllipse(c, side / 2.0, side / 2.0);
    p.setBrush(color);
    p.drawEllipse(c, kDotSize / 2.0, kDotSize / 2.0);
    return pm;
}
// Keeps `follower` (a sibling of `place`) at `place`'s position plus `offset`.
class OffsetFollower : public QObject {
public:
    // Being a child of place, the follower object needs no other owner and its raw m_place stays
    // valid. The followed widget can go first, hence the QPointer.
    OffsetFollower(QWidget *place, QWidget *follower, QPoint offset)
        : QObject(place), m_place(place), m_follower(follower), m_offset(offset)
    {
        place->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_place && m_follower
            && (event->type() == QEvent::Move || event->type() == QEvent::Resize || event->type() == QEvent::Show))
            m_follower->move(m_place->pos() + m_offset);
        // The event is only observed; returning false lets place handle it as usual.
        return false;
    }

private:
    QWidget *m_place;
    QPointer<QWidget> m_follower;
    QPoint m_offset;
};
} // namespace

DekButton *NimboView::circleButton(const QString &name, const QString &symbol, qreal symbolSize, const QColor &color,
                                   qreal circleOpacity, DekSymbol **symbolOut)
{
    auto *button = new DekButton;
    button->setObjectName(name);
    button->setFixedSize(28, 28);
    button->setBoxStyle({DekLook::alpha(T::paper(), circleOpacity), Qt::transparent, 0, 0, DekBox::Shape::circle});
    auto *glyph = new DekSymbol(symbol, symbolSize, color);
    button->row()->addWidget(glyph, 0, Qt::AlignCenter);
    // In the header only the keep-awake button asks for its glyph, because refreshHeader changes
    // that picture later.
    if (symbolOut)
        *symbolOut = glyph;
    return button;
}

QWidget *NimboView::wordmark()
{
    auto *mark = new QWidget;
    mark->setObjectName(QStringLiteral("wordmark"));
    auto *row = new QHBoxLayout(mark);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    const QFont light = DekLook::font(22, QFont::Light);
    row->addWidget(DekLook::label(QStringLiteral("nim"), light, T::paper()));
    auto *emoji = new QLabel;
    emoji->setObjectName(QStringLiteral("wordmarkEmoji"));
    emoji->setPixmap(glowingEmoji(T::purple(), devicePixelRatioF()));
    // Its baseline sits 1 pt lower than the letters'.
    emoji->setContentsMargins(0, 1, 0, 0);
    row->addWidget(emoji);
    row->addWidget(DekLook::label(QStringLiteral("o"), light, T::paper()));
    // The spark keeps its place in the row but is drawn 2 pt left and 8 pt up
    // from it, at the wordmark's upper right: the row holds an empty place of
    // its size, and the spark follows that place.
    auto *spark = new DekSymbol(QStringLiteral("sparkles"), 7, DekLook::alpha(T::purple(), 0.5), mark);
    spark->setObjectName(QStringLiteral("wordmarkSparkles"));
    spark->resize(spark->sizeHint());
    auto *place = new QWidget;
    place->setObjectName(QStringLiteral("wordmarkSparklesPlace"));
    place->setFixedSize(spark->sizeHint());
    row->addWidget(place);
    new OffsetFollower(place, spark, kSparklesOffset);
    return mark;
}

QWidget *NimboView::buildHeader()
{
    auto *header = new QWidget;
    header->setObjectName(QStringLiteral("header"));
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(16, 18, 16, 16);
    row->setSpacing(8);

    m_headerBack = circleButton(QStringLiteral("settingsBackButton"), QStringLiteral("chevron.left"), 11,
                                DekLook::alpha(T::paper(), 0.7), 0.05, nullptr);
    // Only the flag is cleared; route() then decides what the settings page gives way to.
    connect(m_headerBack, &QAbstractButton::clicked, this,
            [this] { updateState([](State &s) { s.showNimboSettings = false; }); });
    row->addWidget(m_headerBack);

    m_settingsTitle = DekLook::label(QStringLiteral("settings"), DekLook::font(22, QFont::Light), T::paper());
    m_settingsTitle->setObjectName(QStringLiteral("settingsTitle"));
    row->addWidget(m_settingsTitle);
    m_wordmark = wordmark();
    row->addWidget(m_wordmark);
    // The stretch pushes the remaining buttons and the dot to the right edge.
    row->addStretch(1);

    m_keepAwake = circleButton(QStringLiteral("keepAwakeButton"), QStringLiteral("bolt"), 10,
                               DekLook::alpha(T::muted(), 0.5), 0.04, &m_keepAwakeSymbol);
    connect(m_keepAwake, &QAbstractButton::clicked, this, [this] {
        if (!m_manager)
            return;
        // The manager is asked at each tap instead of a copy in the hub, so the toggle is right
        // even if keep-awake was switched elsewhere.
        if (m_manager->caffeineActive())
            m_manager->disableCaffeine();
        else
            m_manager->enableCaffeine();
    });
    row->addWidget(m_keepAwake);

    m_settingsButton = circleButton(QStringLiteral("settingsButton"), QStringLiteral("gearshape"), 11,
                                    DekLook::alpha(T::muted(), 0.5), 0.04, nullptr);
    m_settingsButton->setToolTip(QStringLiteral("Nimbo Settings"));
    connect(m_settingsButton, &QAbstractButton::clicked, this,
            [this] { updateState([](State &s) { s.showNimboSettings = true; }); });
    row->addWidget(m_settingsButton);

    auto *dot = new QLabel;
    dot->setObjectName(QStringLiteral("statusDot"));
    dot->setFixedSize(kDotSize + 2 * kDotGlow, kDotSize + 2 * kDotGlow);
    // The glow spills into the spacing around the dot, as a shadow would.
    dot->setContentsMargins(0, 0, 0, 0);
    m_statusDot = dot;
    row->addWidget(dot);
    return header;
}

QColor NimboView::statusColor() const
{
    if (!m_manager)
        return T::orange();
    // An expired token outranks the server's status: a running server then shows orange, not
    // green.
    if (m_manager->nimboTokenExpired())
        return T::orange();
    switch (m_manager->serverStatus().kind()) {
    case NimboServerStatus::Case::running:
        return T::runningGreen();
    case NimboServerStatus::Case::stopped:
        return DekLook::alpha(T::paper(), 0.2);
    case NimboServerStatus::Case::unknown:
        break;
    }
    return T::orange();
}

void NimboView::refreshHeader()
{
    const bool settings = m_state.showNimboSettings;
    // Until the setup is complete the keep-awake and settings buttons stay hidden, leaving the
    // wordmark and the dot.
    const bool setUp = m_manager && m_manager->config().setupComplete == true;
    m_headerBack->setVisible(settings);
    m_settingsTitle->setVisible(settings);
    m_wordmark->setVisible(!settings);
    m_keepAwake->setVisible(!settings && setUp);
    m_settingsButton->setVisible(!settings && setUp);

    const bool awake = m_manager && m_manager->caffeineActive();
    m_keepAwakeSymbol->setSymbol(awake ? QStringLiteral("bolt.fill") : QStringLiteral("bolt"),
                                 awake ? T::orange() : DekLook::alpha(T::muted(), 0.5));
    m_keepAwake->setToolTip(awake ? QStringLiteral("Computer won't sleep \u2014 tap to disable")
                                  : QStringLiteral("Keep computer awake for Nimbo"));

    const QColor color = statusColor();
    // The last painted colour is kept as a property on the dot, so the frequent refreshes repaint
    // it only when the colour changes. The first call finds no property and always paints.
    if (m_statusDot->property("dotColor").value<QColor>() != color || !m_statusDot->property("dotColor").isValid()) {
        m_statusDot->setProperty("dotColor", color);
        // The cast holds because buildHeader stores a QLabel in m_statusDot.
        static_cast<QLabel *>(m_statusDot)->setPixmap(statusDot(color, devicePixelRatioF()));
    }
}
