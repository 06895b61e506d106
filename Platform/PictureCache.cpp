#include "PictureCache.h"

#include "Http.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QFuture>
#include <QImageReader>
#include <QPointer>
#include <QtConcurrent/QtConcurrent>

#include <QCoro/QCoroFuture>

#include <sys/resource.h>
#include <unistd.h>

namespace {
// Decoded pictures held at once, in kilobytes.
constexpr int cacheCostKb = 96 * 1024;
// Decoding is short work; two threads keep the rest of the machine free.
constexpr int decoderThreads = 2;

int costKb(const QImage &image) { return std::max(1, int(image.sizeInBytes() / 1024)); }

// Shrinks a large picture while it is decoded (JPEG decodes faster at a fraction
// of its size) instead of decoding it whole and scaling afterwards.
QImage readLimited(QImageReader &reader, int maxSide)
{
    reader.setAutoTransform(true);
    const QSize full = reader.size();
    if (full.isValid() && std::max(full.width(), full.height()) > maxSide)
        reader.setScaledSize(full.scaled(maxSide, maxSide, Qt::KeepAspectRatio));
    return reader.read();
}

// Decoding yields to the GUI thread: a list scrolled to new rows starts many
// decodes at once, and on a two-core machine they would take the cores the
// GUI needs to place the rows. A lower priority, not an idle one: under other
// load the pictures still arrive.
void yieldToGui()
{
    thread_local bool lowered = false;
    if (!lowered) {
        lowered = true;
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
    }
}

QImage decodeWeb(const QByteArray &bytes)
{
    yieldToGui();
    QByteArray copy = bytes;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    return readLimited(reader, PictureCache::maxWebSide);
}

QImage decodeFile(const QString &path, const QSize &size)
{
    yieldToGui();
    QImageReader reader(path);
    reader.setAutoTransform(true);
    const QSize full = reader.size();
    if (full.isValid() && !full.isEmpty()) {
        // Decode near the covering size, then crop the overflow.
        const QSize cover = full.scaled(size, Qt::KeepAspectRatioByExpanding);
        if (cover.width() < full.width())
            reader.setScaledSize(cover);
    }
    const QImage image = reader.read();
    if (image.isNull())
        return {};
    const QImage filled = image.scaled(size, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    return filled.copy((filled.width() - size.width()) / 2, (filled.height() - size.height()) / 2, size.width(),
                       size.height());
}
} // namespace

PictureCache &PictureCache::shared()
{
    static PictureCache *const instance = [] {
        auto *cache = new PictureCache();
        // The shared cache lives on past the application; a decode still
        // running then would run into the process's own teardown (image
        // plugins, the allocator). The application's end waits for the ones
        // begun and drops the rest.
        qAddPostRoutine([] {
            shared().m_decoders.clear();
            shared().m_decoders.waitForDone();
        });
        return cache;
    }();
    return *instance;
}

PictureCache::PictureCache(QObject *parent) : PictureCache(Timing{}, parent) {}

PictureCache::PictureCache(Timing timing, QObject *parent)
    : QObject(parent), m_timing(timing)
{
    m_images.setMaxCost(cacheCostKb);
    m_decoders.setMaxThreadCount(decoderThreads);
}

PictureCache::~PictureCache() { m_decoders.waitForDone(); }

QImage PictureCache::picture(const QString &key) const
{
    const QImage *image = m_images.object(key);
    return image ? *image : QImage();
}

QString PictureCache::fetch(const QString &address)
{
    if (address.isEmpty())
        return {};
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()
        || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
        return {};
    const QString key = address;
    if (m_images.contains(key) || m_pending.contains(key))
        return key;
    const auto failed = m_failed.constFind(key);
    if (failed != m_failed.constEnd() && !failed->retry.hasExpired())
        return key;
    m_pending.insert(key);
    ++m_downloads;
    download(url, key);
    return key;
}

QCoro::Task<> PictureCache::download(QUrl url, QString key)
{
    QPointer<PictureCache> self(this);
    QNetworkRequest request = Http::request(url, fetchTimeoutMs);
    // The download stops as soon as it passes the cap.
    Http::setMaxBodyBytes(request, maxPictureBytes);
    QCoro::Task<HttpReply> getting = Http::get(request);
    const HttpReply reply = co_await getting;
    if (!self)
        co_return;
    if (!reply.isSuccess() || reply.body.size() > maxPictureBytes) {
        m_pending.remove(key);
        fail(key, true);
        co_return;
    }
    const QByteArray body = reply.body;
    QFuture<QImage> decoding = QtConcurrent::run(&m_decoders, [body] { return decodeWeb(body); });
    const QImage image = co_await decoding;
    if (!self)
        co_return;
    m_pending.remove(key);
    if (image.isNull()) {
        fail(key, true);
        co_return;
    }
    store(key, image);
}

void PictureCache::fail(const QString &key, bool web)
{
    Failure &f = m_failed[key];
    ++f.count;
    if (web) {
        const int doublings = std::min(f.count - 1, 20);
        const qint64 wait = std::min<qint64>(qint64(m_timing.firstRetryMs) << doublings, m_timing.maxRetryMs);
        f.retry = QDeadlineTimer(wait);
    } else {
        f.retry = QDeadlineTimer(QDeadlineTimer::Forever);
    }
    emit finished(key, false);
}

QString PictureCache::fileKey(const QString &path, const QSize &size)
{
    // The file's time is part of the key: a replaced picture is read again.
    const QFileInfo info(path);
    return QStringLiteral("file:%1#%2x%3@%4/%5")
        .arg(path)
        .arg(size.width())
        .arg(size.height())
        .arg(info.lastModified().toMSecsSinceEpoch())
        .arg(info.size());
}

QString PictureCache::load(const QString &path, const QSize &size)
{
    const QString key = fileKey(path, size);
    if (m_images.contains(key) || m_pending.contains(key) || m_failed.contains(key) || size.isEmpty())
        return key;
    m_pending.insert(key);
    QPointer<PictureCache> self(this);
    auto *watcher = new QFutureWatcher<QImage>(this);
    connect(watcher, &QFutureWatcher<QImage>::finished, this, [this, watcher, key] {
        const QImage image = watcher->result();
        watcher->deleteLater();
        m_pending.remove(key);
        if (image.isNull()) {
            fail(key, false);
            return;
        }
        store(key, image);
    });
    watcher->setFuture(QtConcurrent::run(&m_decoders, [path, size] { return decodeFile(path, size); }));
    return key;
}

void PictureCache::store(const QString &key, const QImage &image)
{
    m_failed.remove(key);
    m_images.insert(key, new QImage(image), costKb(image));
    emit finished(key, true);
}
