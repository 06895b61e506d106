#include "ContentBackdrop.h"

#include "Paths.h"
#include "ShellStyle.h"
#include "Theme.h"

#include <QDir>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QImageReader>
#include <QPainter>
#include <QRadialGradient>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <array>
#include <utility>

ContentBackdrop::ContentBackdrop(QWidget *parent)
    : QWidget(parent)
{
}

QImage ContentBackdrop::loadPicture(const QString &name, const QSize &cover)
{
    const QDir images(Paths::resources() + QStringLiteral("/images"));
    for (const char *ext : {".jpg", ".png"}) {
        const QString path = images.filePath(name + QLatin1String(ext));
        if (!QFileInfo::exists(path))
            continue;
        QImageReader reader(path);
        const QSize full = reader.size();
        // A JPEG decodes straight to a fraction of its size, much faster than whole.
        if (cover.isValid() && full.isValid() && full.width() > cover.width() && full.height() > cover.height())
            reader.setScaledSize(full.scaled(cover, Qt::KeepAspectRatioByExpanding));
        QImage img = reader.read();
        if (img.isNull())
            continue;
        // Grey-scale with a touch more contrast, drawn later at 30 %: one
        // stretched value per grey level, not a rounding per pixel.
        std::array<QRgb, 256> level;
        for (int g = 0; g < 256; ++g) {
            const int v = qBound(0, qRound((g - 127.5) * 1.05 + 127.5), 255);
            level[size_t(g)] = qRgb(v, v, v);
        }
        const QImage grey = img.convertToFormat(QImage::Format_Grayscale8);
        QImage out(grey.size(), QImage::Format_RGB32);
        for (int y = 0; y < grey.height(); ++y) {
            const uchar *in = grey.constScanLine(y);
            auto *line = reinterpret_cast<QRgb *>(out.scanLine(y));
            for (int x = 0; x < grey.width(); ++x)
                line[x] = level[in[x]];
        }
        return out;
    }
    return {};
}

void ContentBackdrop::setPicture(const QString &name)
{
    if (name == m_name)
        return;
    m_name = name;
    // Enough for the popover, or for this backdrop when it is larger, at the screen's pixel density.
    const QSize cover = size().expandedTo(QSize(popoverCoverWidth, popoverCoverHeight)) * devicePixelRatioF();
    if (cover != m_decodedCover) {
        m_decoded.clear();
        m_decodedCover = cover;
    }
    if (const auto known = m_decoded.constFind(name); known != m_decoded.cend()) {
        showPicture(*known);
        return;
    }
    // Decoding takes a few frames' time: on a worker, so neither the first
    // window nor a tab switch waits for it. The picture on show stays until
    // the new one is ready. Before the backdrop is first on screen the worker
    // would compete with the window's own start for the processor: it starts
    // once the window has been shown.
    if (!m_shown) {
        m_waitingCover = cover;
        return;
    }
    decode(name, cover);
}

void ContentBackdrop::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (m_shown)
        return;
    m_shown = true;
    // From the event loop: the window's map request has gone out by then.
    QTimer::singleShot(0, this, [this] {
        const QSize cover = std::exchange(m_waitingCover, QSize());
        if (cover.isValid() && !m_name.isEmpty() && cover == m_decodedCover && !m_decoded.contains(m_name))
            decode(m_name, cover);
    });
}

void ContentBackdrop::decode(const QString &name, const QSize &cover)
{
    auto *watcher = new QFutureWatcher<QImage>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, name, cover] {
        watcher->deleteLater();
        const QImage picture = watcher->result();
        if (cover == m_decodedCover)
            m_decoded.insert(name, picture);
        if (name == m_name)
            showPicture(picture);
    });
    watcher->setFuture(QtConcurrent::run([name, cover] { return loadPicture(name, cover); }));
}

void ContentBackdrop::showPicture(const QImage &picture)
{
    m_picture = picture;
    m_filled = QPixmap();
    update();
}

void ContentBackdrop::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRect r = rect();
    p.fillRect(r, Qt::black);
    if (!m_picture.isNull()) {
        // Aspect fill.
        const QSize scaled = m_picture.size().scaled(r.size(), Qt::KeepAspectRatioByExpanding);
        const QRect target(r.center().x() - scaled.width() / 2 + 1, r.center().y() - scaled.height() / 2 + 1,
                           scaled.width(), scaled.height());
        const qreal ratio = devicePixelRatioF();
        if (m_filled.isNull() || m_filled.size() != scaled * ratio) {
            m_filled = QPixmap::fromImage(
                m_picture.scaled(scaled * ratio, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
            m_filled.setDevicePixelRatio(ratio);
        }
        p.setOpacity(0.3);
        p.drawPixmap(target.topLeft(), m_filled);
        p.setOpacity(1.0);
    }
    QLinearGradient fade(r.topLeft(), r.bottomLeft());
    fade.setColorAt(0.0, ShellStyle::alpha(Qt::black, 0.3));
    fade.setColorAt(0.5, ShellStyle::alpha(Qt::black, 0.75));
    fade.setColorAt(1.0, ShellStyle::alpha(Qt::black, 0.9));
    p.fillRect(r, fade);
    QRadialGradient glow(QPointF(r.width() * 0.8, r.height() * 0.1), 350);
    glow.setColorAt(0.0, ShellStyle::alpha(Theme::accentBlue(), 0.1));
    glow.setColorAt(1.0, Qt::transparent);
    p.setCompositionMode(QPainter::CompositionMode_Screen);
    p.fillRect(r, glow);
}
