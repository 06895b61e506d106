/*
 * Paints a round placeholder with the user's initial and lays a thumbnail child over it when there
 * is an address that can be loaded. The child covers the painted circle, so painting never asks
 * whether a picture exists.
 */
#include "ProfileAvatar.h"

#include "NimboThumbnail.h"
#include "ShellStyle.h"
#include "Text.h"
#include "Theme.h"

#include <QPainter>
#include <QUrl>

ProfileAvatar::ProfileAvatar(int size, QWidget *parent)
    : QWidget(parent)
    , m_size(size)
{
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

QString ProfileAvatar::initialOf(const QString &username)
{
    if (username.isEmpty())
        return QStringLiteral("?");
    // The first user-perceived character: a surrogate pair, an emoji sequence or a letter with its marks.
    return Text::graphemePrefix(username, 1).toUpper();
}

void ProfileAvatar::setContent(const QString &username, const QString &avatarURL)
{
    m_initial = initialOf(username);
    // An unchanged address keeps the present picture, so setting the same content again starts no
    // second load. A changed one drops the old picture first, even if the new address is empty.
    if (avatarURL != m_avatarURL) {
        m_avatarURL = avatarURL;
        delete m_picture;
        m_picture = nullptr;
        const QUrl url(avatarURL);
        if (!avatarURL.isEmpty() && url.isValid() && NimboThumbnail::isLoadableAddress(avatarURL)) {
            m_picture = new NimboThumbnail(QSize(m_size, m_size), m_size / 2.0, Qt::transparent, this);
            m_picture->setAttribute(Qt::WA_TransparentForMouseEvents);
            m_picture->load(avatarURL);
            m_picture->show();
        }
    }
    update();
}

void ProfileAvatar::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Half a pixel of inset keeps the outline inside the widget: at size 38 the circle runs from
    // 0.5 to 37.5.
    const QRectF r(0.5, 0.5, m_size - 1, m_size - 1);
    p.setPen(Qt::NoPen);
    p.setBrush(ShellStyle::alpha(Theme::accentBlue(), 0.25));
    p.drawEllipse(r);
    p.setPen(Qt::white);
    p.setFont(ShellStyle::font(0.4 * m_size, QFont::Bold));
    p.drawText(rect(), Qt::AlignCenter, m_initial);
    p.setPen(QPen(ShellStyle::alpha(Qt::white, 0.15), 0.5));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(r);
}
