/*
 * Shows a remote picture in a rounded frame of fixed size, with a plain fill until one has
 * arrived. Loading drops the old picture, checks the address and starts a download that runs on as
 * a coroutine; a decoded image then triggers a repaint. A refused address, a failed reply or
 * undecodable data leaves the fill in place.
 */
#include "NimboThumbnail.h"

#include "Http.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>

namespace {
constexpr int thumbnailTimeoutMs = 30000;
// Thumbnails are small; anything bigger is not a thumbnail.
constexpr qsizetype maxThumbnailBytes = 8 * 1024 * 1024;
}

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
    const QUrl url(address, QUrl::StrictMode);
    return url.isValid() && !url.host().isEmpty()
        && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"));
}

void NimboThumbnail::load(const QString &address)
{
    m_image = {};
    m_hasSource = isLoadableAddress(address);
    update();
    if (m_hasSource)
        fetch(QUrl(address, QUrl::StrictMode));
}

// The address is taken by value, because the coroutine outlives the call that started it.
QCoro::Task<> NimboThumbnail::fetch(QUrl url)
{
    // The widget can be deleted during the wait, so after it members are reached through self
    // alone.
    QPointer<NimboThumbnail> self(this);
    QNetworkRequest request = Http::request(url, thumbnailTimeoutMs);
    // The download stops as soon as it passes the cap.
    Http::setMaxBodyBytes(request, maxThumbnailBytes);
    QCoro::Task<HttpReply> fetching = Http::get(request);
    const HttpReply reply = co_await fetching;
    if (!self || !reply.isSuccess())
        co_return;
    QImage image;
    if (!image.loadFromData(reply.body))
        co_return;
    self->m_image = QPixmap::fromImage(image);
    self->update();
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
        // A 200x100 image in a 50x50 frame scales to 100x50 and starts at x = -25, so 25 pixels
        // are cut on either side.
        const QRect target(QPoint((width() - scaled.width()) / 2, (height() - scaled.height()) / 2), scaled);
        p.drawPixmap(target, m_image);
    }
    if (!m_overlay.isNull()) {
        // Measured in logical pixels: a 40-pixel overlay with a device ratio of 2 takes up 20.
        const QSizeF s = m_overlay.deviceIndependentSize();
        p.drawPixmap(QPointF((width() - s.width()) / 2, (height() - s.height()) / 2), m_overlay);
    }
}
