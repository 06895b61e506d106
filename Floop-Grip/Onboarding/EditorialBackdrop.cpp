#include "EditorialBackdrop.h"

#include "GridOverlay.h"
#include "OnboardingStyle.h"
#include "Paths.h"
#include "Theme.h"

#include <QCoreApplication>
#include <QImageReader>
#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>

#include <array>
#include <future>

namespace {
constexpr qreal kPhotoContrast = 1.08;
constexpr qreal kPhotoOpacity = 0.55;
constexpr qreal kGridOpacity = 0.07;

// The photograph being decoded ahead of its backdrop (GUI thread only).
struct PreparedPhoto {
    QSize shown;
    std::future<QImage> photo;
};
PreparedPhoto &prepared()
{
    static PreparedPhoto p;
    return p;
}
} // namespace

EditorialBackdrop::EditorialBackdrop(QWidget *parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    const QSize shown = parent ? parent->size() : QSize();
    PreparedPhoto &ahead = prepared();
    if (ahead.photo.valid() && ahead.shown == shown)
        m_photo = ahead.photo.get();
    else
        m_photo = loadPhoto(shown);
}

QString EditorialBackdrop::photoPath() { return Paths::resources() + QStringLiteral("/images/model-shades-bw.jpg"); }

void EditorialBackdrop::preparePhoto(const QSize &shown)
{
    PreparedPhoto &ahead = prepared();
    if (ahead.photo.valid() && ahead.shown == shown)
        return;
    // A decode nobody took is waited for while the application still exists
    // (its image plugins stay loaded until after that).
    static const bool waitAtExit = [] {
        qAddPostRoutine([] { prepared().photo = {}; });
        return true;
    }();
    Q_UNUSED(waitAtExit);
    ahead.shown = shown;
    ahead.photo = std::async(std::launch::async, [shown] { return loadPhoto(shown); });
}

QImage EditorialBackdrop::loadPhoto(const QSize &shown)
{
    // The photo is larger than the window that shows it: decoded straight to
    // the size that covers the window (the JPEG decoder scales as it decodes),
    // a fraction of the pixels to decode and to turn grey.
    QImageReader reader(photoPath());
    const QSize full = reader.size();
    if (full.isValid() && !shown.isEmpty()) {
        const QSize target = full.scaled(shown, Qt::KeepAspectRatioByExpanding);
        if (target.width() < full.width())
            reader.setScaledSize(target);
    }
    const QImage photo = reader.read();
    return photo.isNull() ? QImage() : desaturated(photo, kPhotoContrast);
}

QImage EditorialBackdrop::desaturated(const QImage &image, qreal contrast)
{
    // One stretched value per grey level, not a rounding per pixel.
    std::array<QRgb, 256> level;
    for (int g = 0; g < 256; ++g) {
        const int v = qBound(0, qRound((g - 127.5) * contrast + 127.5), 255);
        level[size_t(g)] = qRgb(v, v, v);
    }
    QImage out = image.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < out.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x)
            line[x] = level[size_t(qGray(line[x]))];
    }
    return out;
}

void EditorialBackdrop::setBackdropOpacity(qreal opacity)
{
    m_opacity = opacity;
    update();
}

void EditorialBackdrop::resizeEvent(QResizeEvent *)
{
    // Scaled to fill once per size, so painting stays cheap during the fades.
    if (m_photo.isNull() || size().isEmpty())
        return;
    const QImage cover = m_photo.scaled(size(), Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    m_scaled = cover.copy((cover.width() - width()) / 2, (cover.height() - height()) / 2, width(), height());
}

void EditorialBackdrop::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = rect();
    if (!m_scaled.isNull()) {
        p.setOpacity(m_opacity * kPhotoOpacity);
        p.drawImage(QPointF(0, 0), m_scaled);
    }
    p.setOpacity(m_opacity);
    QLinearGradient shade(r.topLeft(), r.bottomLeft());
    shade.setColorAt(0.0, OnboardingStyle::alpha(Qt::black, 0.25));
    shade.setColorAt(0.5, OnboardingStyle::alpha(Qt::black, 0.70));
    shade.setColorAt(1.0, OnboardingStyle::alpha(Qt::black, 0.92));
    p.fillRect(r, shade);

    p.setCompositionMode(QPainter::CompositionMode_Screen);
    auto glow = [&](const QColor &c, qreal strength, QPointF unit, qreal radius) {
        QRadialGradient g(QPointF(r.width() * unit.x(), r.height() * unit.y()), radius);
        g.setColorAt(0, OnboardingStyle::alpha(c, strength));
        g.setColorAt(1, OnboardingStyle::alpha(c, 0));
        p.fillRect(r, g);
    };
    glow(Theme::accentBlue(), 0.35, QPointF(0.85, 0.15), 360);
    glow(Theme::accentOrange(), 0.28, QPointF(0.15, 0.85), 340);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);

    p.setOpacity(m_opacity * kGridOpacity);
    GridOverlay::paint(p, r.size());
}
