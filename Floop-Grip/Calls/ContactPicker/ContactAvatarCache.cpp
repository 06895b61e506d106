/*
 * Fetches avatar pictures and keeps them as small grey squares. request marks an address pending
 * and starts fetch, whose answer goes to finish; that either records a failure or crops, shrinks
 * and stores the picture and emits loaded. m_epoch ties an answer to the state it was requested
 * in.
 */
#include "ContactAvatarCache.h"

#include "Http.h"

#include <QPointer>
#include <QCoro/QCoroTask>

namespace {
constexpr int kFetchTimeoutMs = 20000;
// Drawn at 32 pixels; twice that keeps it sharp on dense screens.
constexpr int kKeptSide = 64;

// The parameters are taken by value because a coroutine continues after its caller has returned,
// when references could dangle.
QCoro::Task<void> fetch(QPointer<ContactAvatarCache> cache, QUrl url, quint64 epoch,
                        std::function<void(const QUrl &, const QByteArray &, bool, quint64)> done)
{
    QNetworkRequest request = Http::request(url, kFetchTimeoutMs);
    Http::setMaxBodyBytes(request, Http::maxPictureBytes);
    QCoro::Task<HttpReply> fetching = Http::get(request);
    const HttpReply reply = co_await fetching;
    if (cache)
        done(url, reply.body, reply.isSuccess(), epoch);
}
} // namespace

ContactAvatarCache &ContactAvatarCache::instance()
{
    // Never deleted, so no destructor runs during program exit.
    static ContactAvatarCache *cache = new ContactAvatarCache;
    return *cache;
}

std::optional<QImage> ContactAvatarCache::image(const QUrl &url) const
{
    const auto it = m_images.constFind(url);
    if (it == m_images.cend())
        return std::nullopt;
    return *it;
}

void ContactAvatarCache::request(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return;
    // A failed address is not tried again until clear() is called.
    if (m_images.contains(url) || m_pending.contains(url) || m_failed.contains(url))
        return;
    m_pending.insert(url);
    QPointer<ContactAvatarCache> self(this);
    fetch(self, url, m_epoch, [self](const QUrl &u, const QByteArray &body, bool ok, quint64 epoch) {
        if (self)
            self->finish(u, body, ok, epoch);
    });
}

void ContactAvatarCache::clear()
{
    // Fetches under way are not cancelled. One begun in epoch 0 that ends after this call finds
    // epoch 1, and finish drops it.
    ++m_epoch;
    m_images.clear();
    m_pending.clear();
    m_failed.clear();
}

void ContactAvatarCache::finish(const QUrl &url, const QByteArray &body, bool ok, quint64 epoch)
{
    if (epoch != m_epoch)
        return;
    m_pending.remove(url);
    QImage picture;
    if (ok)
        picture.loadFromData(body);
    // A failed request and a body that is not a picture both end as a failure, without a signal.
    if (picture.isNull()) {
        m_failed.insert(url);
        return;
    }
    // Fill a square: crop the middle of the longer side.
    const int side = qMin(picture.width(), picture.height());
    // A 300x200 picture gives side 200 and is cut from x = 50, y = 0. Squares of 64 or less are
    // not enlarged.
    picture = picture.copy((picture.width() - side) / 2, (picture.height() - side) / 2, side, side);
    if (side > kKeptSide)
        picture = picture.scaled(kKeptSide, kKeptSide, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // Stored before the signal, since receivers fetch it through image().
    m_images.insert(url, toneDown(picture));
    emit loaded(url);
}

QImage ContactAvatarCache::toneDown(const QImage &source)
{
    // This format has 32-bit pixels, which the QRgb access below relies on, and colours not
    // multiplied by alpha.
    QImage out = source.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < out.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x) {
            const QRgb px = line[x];
            // Rec. 709 luminance, then contrast around the middle.
            const double lum = 0.2126 * qRed(px) + 0.7152 * qGreen(px) + 0.0722 * qBlue(px);
            // 200 becomes 207, while 250 would become 262 and is held at 255.
            const int v = qBound(0, int(std::lround((lum - 127.5) * 1.1 + 127.5)), 255);
            line[x] = qRgba(v, v, v, qAlpha(px));
        }
    }
    return out;
}
