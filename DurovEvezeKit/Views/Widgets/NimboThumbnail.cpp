/*
 * Shows a remote picture clipped to a rounded frame, with a fill in its place while there is none.
 * load() asks the shared cache for a key, uses a picture already held, or waits for the cache's
 * finished signal. The key remembers which picture is wanted now.
 */
#include "NimboThumbnail.h"

#include "PictureCache.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>

NimboThumbnail::NimboThumbnail(const QSize &size, double radius, const QColor &fill, QWidget *parent)
    : QWidget(parent), m_radius(radius), m_fill(fill)
{
    setFixedSize(size);
    setAttribute(Qt::WA_TranslucentBackground);
    // Clicks belong to whatever button holds the picture.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

bool NimboThumbnail::isLoadableAddress(const QString &address)
{
    if (address.isEmpty())
        return false;
    // Strict parsing refuses malformed addresses instead of repairing them; the host test below
    // also drops relative ones.
    const QUrl url(address, QUrl::StrictMode);
    return url.isValid() && !url.host().isEmpty()
        && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"));
}

void NimboThumbnail::load(const QString &address)
{
    m_hasSource = isLoadableAddress(address);
    PictureCache &cache = PictureCache::shared();
    const QString key = m_hasSource ? cache.fetch(address) : QString();
    // The same key without an image goes on, so a picture that has not arrived can be requested
    // again.
    if (key == m_key && !m_image.isNull())
        return; // the same picture: nothing to redraw
    m_key = key;
    // The old picture goes at once, so the fill shows while the new one is awaited.
    m_image = {};
    update();
    if (key.isEmpty())
        return;
    const QImage held = cache.picture(key);
    if (!held.isNull()) {
        showPicture(held);
        return;
    }
    // Repeated loads would otherwise stack up connections, each handling the same signal.
    disconnect(&cache, &PictureCache::finished, this, nullptr);
    connect(&cache, &PictureCache::finished, this, [this](const QString &done, bool ok) {
        // The cache is shared, so the signal also reports pictures of other views and of earlier
        // addresses here.
        if (done != m_key)
            return;
        disconnect(&PictureCache::shared(), &PictureCache::finished, this, nullptr);
        if (ok)
            showPicture(PictureCache::shared().picture(done));
    });
}

void NimboThumbnail::showPicture(const QImage &image)
{
    m_image = QPixmap::fromImage(image);
    update();
}

void NimboThumbnail::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), m_radius, m_radius);
    p.setClipPath(clip);
    if (m_image.isNull()) {
        p.fillRect(rect(), m_fill);
    } else {
        // Scaled to fill: cover the frame, centred, the overflow cut off.
        const QSize scaled = m_image.size().scaled(size(), Qt::KeepAspectRatioByExpanding);
        // A 200 by 100 picture in a 100 by 100 frame keeps its size and starts at x = -50, losing
        // 50 pixels on each side.
        const QRect target(QPoint((width() - scaled.width()) / 2, (height() - scaled.height()) / 2), scaled);
        p.drawPixmap(target, m_image);
    }
    if (!m_overlay.isNull()) {
        // The logical size is needed for centring: a 40-pixel overlay at ratio 2 occupies 20.
        const QSizeF s = m_overlay.deviceIndependentSize();
        p.drawPixmap(QPointF((width() - s.width()) / 2, (height() - s.height()) / 2), m_overlay);
    }
}
