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
#include <QTimer>
#include <QVariantAnimation>

#include <array>
#include <chrono>
#include <future>

namespace {
constexpr qreal kPhotoContrast = 1.08;
constexpr qreal kPhotoOpacity = 0.55;
constexpr qreal kGridOpacity = 0.07;
// How often a backdrop made before its photograph looks whether it has come.
constexpr int kPhotoCheckMs = 10;

// What a backdrop shows first: the photograph, the same covering the backdrop,
// and the whole backdrop drawn at full opacity over the colour under it.
struct Layers {
    QImage photo;
    QImage scaled;
    QImage frame;
};

// The layers being made ahead of their backdrop (GUI thread only).
struct PreparedPhoto {
    QSize shown;
    QColor under;
    std::future<Layers> layers;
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
    const PreparedPhoto &ahead = prepared();
    if (!ahead.layers.valid() || ahead.shown != shown) {
        m_photo = loadPhoto(shown);
        return;
    }
    m_preparedFor = shown;
    if (takePrepared())
        return;
    // The window's first frame does not wait for the photograph: the backdrop
    // is left out of it and fades in once the photograph is ready.
    m_arrival = 0.0;
    m_waitForPhoto = new QTimer(this);
    m_waitForPhoto->setInterval(kPhotoCheckMs);
    connect(m_waitForPhoto, &QTimer::timeout, this, [this] {
        if (!takePrepared())
            return;
        m_waitForPhoto->stop();
        fitPhoto();
        auto *fade = new QVariantAnimation(this);
        fade->setDuration(arrivalFadeMs);
        fade->setEasingCurve(QEasingCurve::InOutQuad);
        fade->setStartValue(0.0);
        fade->setEndValue(1.0);
        connect(fade, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
            m_arrival = v.toReal();
            update();
        });
        connect(fade, &QVariantAnimation::finished, this, [this] {
            m_arrival = 1.0;
            update();
        });
        fade->start(QAbstractAnimation::DeleteWhenStopped);
    });
    m_waitForPhoto->start();
}

bool EditorialBackdrop::takePrepared()
{
    PreparedPhoto &ahead = prepared();
    if (!ahead.layers.valid() || ahead.shown != m_preparedFor) {
        // Taken or replaced meanwhile (another backdrop, another size): this
        // one decodes its own.
        m_photo = loadPhoto(m_preparedFor);
        return true;
    }
    if (ahead.layers.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        return false;
    Layers layers = ahead.layers.get();
    m_photo = layers.photo;
    m_scaled = layers.scaled;
    m_frame = layers.frame;
    m_frameUnder = ahead.under;
    return true;
}

QString EditorialBackdrop::photoPath() { return Paths::resources() + QStringLiteral("/images/model-shades-bw.jpg"); }

void EditorialBackdrop::preparePhoto(const QSize &shown, const QColor &under, PhotoLoader load)
{
    PreparedPhoto &ahead = prepared();
    if (!load && ahead.layers.valid() && ahead.shown == shown && ahead.under == under)
        return;
    if (!load)
        load = &EditorialBackdrop::loadPhoto;
    // A decode nobody took is waited for while the application still exists
    // (its image plugins stay loaded until after that).
    static const bool waitAtExit = [] {
        qAddPostRoutine([] { prepared().layers = {}; });
        return true;
    }();
    Q_UNUSED(waitAtExit);
    ahead.shown = shown;
    ahead.under = under;
    ahead.layers = std::async(std::launch::async, [shown, under, load = std::move(load)] {
        Layers layers;
        layers.photo = load(shown);
        if (!shown.isEmpty()) {
            // The first frame of the first step (full opacity) is then one
            // copy instead of a photo, three gradients and a grid.
            layers.scaled = covering(layers.photo, shown);
            layers.frame = QImage(shown, QImage::Format_RGB32);
            layers.frame.fill(under);
            QPainter p(&layers.frame);
            paintLayers(p, QRectF(QPointF(0, 0), QSizeF(shown)), layers.scaled, 1.0);
        }
        return layers;
    });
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

void EditorialBackdrop::resizeEvent(QResizeEvent *) { fitPhoto(); }

void EditorialBackdrop::fitPhoto()
{
    // Scaled to fill once per size, so painting stays cheap during the fades;
    // the size made ahead is not scaled again as the window is first laid out.
    if (m_photo.isNull() || size().isEmpty() || m_scaled.size() == size())
        return;
    m_scaled = covering(m_photo, size());
}

QImage EditorialBackdrop::covering(const QImage &photo, const QSize &size)
{
    if (photo.isNull() || size.isEmpty())
        return {};
    const QImage cover = photo.scaled(size, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    return cover.copy((cover.width() - size.width()) / 2, (cover.height() - size.height()) / 2, size.width(),
                      size.height());
}

void EditorialBackdrop::paintEvent(QPaintEvent *)
{
    if (m_arrival == 0.0)
        return;
    QPainter p(this);
    const qreal opacity = m_opacity * m_arrival;
    const QWidget *parent = parentWidget();
    if (opacity == 1.0 && !m_frame.isNull() && m_frame.size() == size() && parent
        && parent->palette().color(QPalette::Window) == m_frameUnder) {
        p.drawImage(QPointF(0, 0), m_frame);
        return;
    }
    paintLayers(p, rect(), m_scaled, opacity);
}

void EditorialBackdrop::paintLayers(QPainter &p, const QRectF &r, const QImage &scaled, qreal opacity)
{
    p.setRenderHint(QPainter::Antialiasing);
    if (!scaled.isNull()) {
        p.setOpacity(opacity * kPhotoOpacity);
        p.drawImage(QPointF(0, 0), scaled);
    }
    p.setOpacity(opacity);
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

    p.setOpacity(opacity * kGridOpacity);
    GridOverlay::paint(p, r.size());
}
