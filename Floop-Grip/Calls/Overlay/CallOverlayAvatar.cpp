/*
 * Paints a small round avatar: the first letter of the name at once, and a grey version of the
 * profile picture if one can be loaded. The constructor starts the download without waiting for
 * it, and a finished load stores the picture and asks for a repaint. A refused link, a failed
 * request or unreadable image data leaves the letter in place.
 */
#include "CallOverlayAvatar.h"

#include "CallOverlayStyle.h"
#include "EmojiText.h"
#include "Http.h"
#include "Text.h"

#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QUrl>

namespace {
constexpr int side = 28;
} // namespace

CallOverlayAvatar::CallOverlayAvatar(const QString &fullName, const std::optional<QString> &pfpUrl, QWidget *parent)
    : QWidget(parent)
    , m_letter(Text::graphemePrefix(fullName, 1).toUpper()) // a whole emoji or accented letter
{
    setFixedSize(side, side);
    // Clicks pass through to the widget underneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    if (!pfpUrl)
        return;
    const QUrl url(*pfpUrl);
    // Picture links come from the platform: only web links are fetched.
    if (!url.isValid() || url.host().isEmpty()
        || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
        return;
    load(url);
}

CallOverlayAvatar::~CallOverlayAvatar() = default;

QCoro::Task<> CallOverlayAvatar::load(QUrl url)
{
    // The widget can be destroyed while the request is pending, so the guard must be tested after
    // co_await before any member is touched.
    QPointer<CallOverlayAvatar> self(this);
    QNetworkRequest request = Http::request(url, loadTimeoutMs);
    Http::setMaxBodyBytes(request, Http::maxPictureBytes);
    QCoro::Task<HttpReply> fetching = Http::get(request);
    const HttpReply reply = co_await fetching;
    if (!self || !reply.isSuccess())
        co_return;
    const QImage image = QImage::fromData(reply.body);
    if (image.isNull())
        co_return;
    m_picture = monochrome(image);
    update();
}

void CallOverlayAvatar::setRing(const QColor &color, double width)
{
    m_ring = color;
    m_ringWidth = width;
    update();
}

QImage CallOverlayAvatar::monochrome(const QImage &image)
{
    // ARGB32 has four bytes per pixel and colours not multiplied by alpha, which the QRgb access
    // and the arithmetic below rely on.
    QImage out = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < out.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x) {
            const QRgb px = line[x];
            const double luma = 0.2126 * qRed(px) + 0.7152 * qGreen(px) + 0.0722 * qBlue(px);
            // Raises the contrast by a tenth around mid-grey and clamps: a luma of 200 becomes
            // 207, while 0 would give -12.75 and stays 0.
            const int v = qBound(0, qRound((luma - 127.5) * 1.1 + 127.5), 255);
            line[x] = qRgba(v, v, v, qAlpha(px));
        }
    }
    return out;
}

void CallOverlayAvatar::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF r(0, 0, side, side);
    QPainterPath circle;
    circle.addEllipse(r);
    p.save();
    p.setClipPath(circle);
    if (!m_picture.isNull()) {
        // Scaled to fill: the shorter side fits, the rest is cut off.
        const QSizeF scaled = QSizeF(m_picture.size()).scaled(r.size(), Qt::KeepAspectRatioByExpanding);
        QRectF target(QPointF(0, 0), scaled);
        // A 100 by 50 picture is scaled to 56 by 28, so centring it cuts 14 pixels from the left
        // and the right.
        target.moveCenter(r.center());
        p.drawImage(target, m_picture);
    } else {
        p.fillRect(r, CallOverlayStyle::white(0.08));
        p.setPen(CallOverlayStyle::white(0.6));
        p.setFont(CallOverlayStyle::font(10, QFont::Medium, CallOverlayStyle::Design::serif));
        EmojiText::draw(&p, r, Qt::AlignCenter, m_letter, p.font());
    }
    p.restore();
    // Comes after restore so that the circular clip no longer applies to the ring. A zero width or
    // a fully transparent colour draws none.
    if (m_ringWidth > 0 && m_ring.alpha() > 0) {
        p.setPen(QPen(m_ring, m_ringWidth));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(r);
    }
}
