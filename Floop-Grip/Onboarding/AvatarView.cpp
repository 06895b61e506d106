/*
 * Downloads a user's photo and paints it grey in a circle, with an optional ring. load() clears
 * the old picture at once and starts fetch(), which sets the new one when the reply is good; until
 * then paintEvent() fills the circle with the panel colour. m_address is the link between them: a
 * reply counts only while it is still the address it was fetched for.
 */
#include "AvatarView.h"

#include "EditorialBackdrop.h"
#include "Http.h"
#include "OnboardingStyle.h"
#include "Theme.h"

#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QUrl>

namespace {
constexpr int kAvatarTimeoutMs = 30000;
// Profile photos are small; anything bigger is not one.
constexpr qsizetype kMaxAvatarBytes = 8 * 1024 * 1024;
} // namespace

AvatarView::AvatarView(int side, qreal contrast, QWidget *parent) : QWidget(parent), m_contrast(contrast)
{
    setFixedSize(side, side);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

bool AvatarView::isLoadableAddress(const QString &address)
{
    if (address.isEmpty())
        return false;
    const QUrl url(address, QUrl::StrictMode);
    return url.isValid() && !url.host().isEmpty()
        && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"));
}

void AvatarView::load(const QString &address)
{
    // The same address again does nothing, so a page may call this freely; it also means that a
    // failed download is not tried again for the same address.
    if (address == m_address)
        return;
    m_address = address;
    m_image = {};
    update();
    if (isLoadableAddress(address))
        fetch(QUrl(address, QUrl::StrictMode));
}

void AvatarView::setRing(qreal width, qreal opacity)
{
    m_ringWidth = width;
    m_ringOpacity = opacity;
    update();
}

// Runs on after load() has returned, so the URL is taken by value and the widget is watched
// through a QPointer.
QCoro::Task<> AvatarView::fetch(QUrl url)
{
    QPointer<AvatarView> self(this);
    const QString address = m_address;
    QNetworkRequest request = Http::request(url, kAvatarTimeoutMs);
    // The download stops as soon as it passes the cap.
    Http::setMaxBodyBytes(request, kMaxAvatarBytes);
    QCoro::Task<HttpReply> fetching = Http::get(request);
    const HttpReply reply = co_await fetching;
    // The widget may be gone, or a later load() may have asked for another photo; a slow reply for
    // the old address must not replace the newer picture.
    if (!self || self->m_address != address || !reply.isSuccess())
        co_return;
    QImage image;
    if (!image.loadFromData(reply.body))
        co_return;
    self->m_image = EditorialBackdrop::desaturated(image, self->m_contrast);
    self->update();
}

void AvatarView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // A pen is centred on its line, so the circle shrinks by half the ring's width to keep the
    // ring inside the widget: 1 pixel on each side for a ring of 2.
    const QRectF r = QRectF(rect()).adjusted(m_ringWidth / 2, m_ringWidth / 2, -m_ringWidth / 2, -m_ringWidth / 2);
    QPainterPath circle;
    circle.addEllipse(r);
    p.save();
    p.setClipPath(circle);
    if (m_image.isNull()) {
        p.fillPath(circle, Theme::panel());
    } else {
        // Scaled to cover the circle and centred, the overhang being clipped: a 400 by 300 photo
        // in a circle of 30 becomes 40 by 30 and loses 5 on the left and right.
        const QSize scaled = m_image.size().scaled(r.size().toSize(), Qt::KeepAspectRatioByExpanding);
        const QRectF target(r.center().x() - scaled.width() / 2.0, r.center().y() - scaled.height() / 2.0,
                            scaled.width(), scaled.height());
        p.drawImage(target, m_image);
    }
    p.restore();
    if (m_ringWidth > 0) {
        p.setPen(QPen(OnboardingStyle::alpha(Theme::paper(), m_ringOpacity), m_ringWidth));
        p.drawEllipse(r);
    }
}
