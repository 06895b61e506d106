/*
 * Shows a round avatar or, until one is there, an initial on a tinted circle. The constructor
 * takes the picture from the shared ContactAvatarCache or requests it and waits for loaded();
 * paintEvent draws whichever is present.
 */
#include "ContactAvatar.h"

#include "ContactAvatarCache.h"
#include "ContactPickerLook.h"
#include "EmojiText.h"
#include "Text.h"
#include "Theme.h"

#include <QPainter>
#include <QPainterPath>

ContactAvatar::ContactAvatar(const std::optional<QString> &address, const QString &initialsSource,
                             const QColor &ring, QWidget *parent)
    : QWidget(parent), m_url(parseAddress(address)), m_initial(initial(initialsSource)), m_ring(ring)
{
    setFixedSize(side, side);
    setAttribute(Qt::WA_TranslucentBackground);
    // Without a usable address nothing is requested and the initial stays.
    if (!m_url)
        return;
    ContactAvatarCache &cache = ContactAvatarCache::instance();
    if (const auto picture = cache.image(*m_url)) {
        m_picture = *picture;
        return;
    }
    // Connected before the request below, so that its answer cannot be missed.
    connect(&cache, &ContactAvatarCache::loaded, this, [this](const QUrl &url) {
        // The cache is shared, so its signal also arrives for other avatars' addresses.
        if (url != m_url)
            return;
        if (const auto picture = ContactAvatarCache::instance().image(url)) {
            m_picture = *picture;
            update();
        }
    });
    cache.request(*m_url);
}

QString ContactAvatar::initial(const QString &text)
{
    return Text::graphemePrefix(text, 1).toUpper();
}

std::optional<QUrl> ContactAvatar::parseAddress(const std::optional<QString> &address)
{
    if (!address || address->isEmpty())
        return std::nullopt;
    // Strict parsing rejects malformed text instead of repairing it, and an address without a
    // scheme is refused as well.
    const QUrl url(*address, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty())
        return std::nullopt;
    return url;
}

void ContactAvatar::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF circle(0, 0, side, side);
    QPainterPath clip;
    clip.addEllipse(circle);
    if (!m_picture.isNull()) {
        // The clip is undone by restore, or it would also cut the ring drawn last.
        p.save();
        p.setClipPath(clip);
        p.drawImage(circle, m_picture);
        p.restore();
    } else {
        p.fillPath(clip, ContactPickerLook::alpha(Theme::paper(), 0.08));
        if (!m_initial.isEmpty()) {
            p.setFont(ContactPickerLook::font(13, QFont::Medium, 0, true));
            p.setPen(ContactPickerLook::alpha(Theme::paper(), 0.6));
            EmojiText::draw(&p, circle, Qt::AlignCenter, m_initial, p.font());
        }
    }
    p.setPen(QPen(m_ring, 0.5));
    p.setBrush(Qt::NoBrush);
    // A stroke is centred on its line: moving the 0.5 wide ring in by 0.25 keeps its outer edge on
    // the widget's border.
    p.drawEllipse(circle.adjusted(0.25, 0.25, -0.25, -0.25));
}
