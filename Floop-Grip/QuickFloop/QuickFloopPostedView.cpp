/*
 * Builds the card shown after a post and opens its link on request. The constructor lays out the
 * labels, a check mark painted once into a pixmap, and two buttons. The view button sends the
 * stored address through openLink(), which filters it before the desktop sees it, while the close
 * button leaves closing to the owner's callback.
 */
#include "QuickFloopPostedView.h"

#include <QDesktopServices>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace {
// The check-mark-in-a-circle symbol, drawn thin in white.
QPixmap checkmarkCircle(int side, qreal dpr)
{
    // The pixmap holds real pixels while painting stays in logical units: side 42 at a ratio of 2
    // gives 84 by 84 pixels, still drawn as 42 by 42. The ratio must be set before the painter is
    // opened.
    QPixmap pm(QSize(side, side) * dpr);
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Qt::white, 1.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // The inset of 1 keeps the outer half of the 1.0 wide pen inside the pixmap.
    const QRectF r(1, 1, side - 2, side - 2);
    p.drawEllipse(r);
    QPainterPath check;
    // The points are fractions of the circle's box, so the mark scales with side. For 42 the box
    // is 40 wide and the mark runs (13, 21.8), (18.6, 27.4), (29, 15.4).
    check.moveTo(r.left() + r.width() * 0.30, r.top() + r.height() * 0.52);
    check.lineTo(r.left() + r.width() * 0.44, r.top() + r.height() * 0.66);
    check.lineTo(r.left() + r.width() * 0.70, r.top() + r.height() * 0.36);
    p.drawPath(check);
    return pm;
}
} // namespace

QuickFloopPostedView::QuickFloopPostedView(const QString &url, std::function<void()> onDismiss, QWidget *parent)
    : HudCard(parent, 28), m_url(url), m_onDismiss(std::move(onDismiss))
{
    setFixedSize(240, 280);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 28, 28, 28);
    layout->setSpacing(18);
    layout->setAlignment(Qt::AlignCenter);

    layout->addWidget(label(QStringLiteral("QUICK FLOOP"), hudFont(9, QFont::DemiBold, 3.0), 0.55, this));
    auto *check = new QLabel(this);
    check->setPixmap(checkmarkCircle(42, devicePixelRatioF()));
    check->setAlignment(Qt::AlignCenter);
    layout->addWidget(check);
    layout->addWidget(label(QStringLiteral("POSTED"), hudFont(16, QFont::Light, 4.0), 1.0, this));

    auto *view = textButton(QStringLiteral("VIEW FLOOP"), hudFont(9, QFont::DemiBold, 2.0),
                            QStringLiteral("QPushButton { color: rgba(255,255,255,178); background: transparent;"
                                           " border: 0.5px solid rgba(255,255,255,64); border-radius: 13px;"
                                           " padding: 8px 16px; }"),
                            this);
    view->setObjectName(QStringLiteral("viewButton"));
    connect(view, &QPushButton::clicked, this, [this] { openLink(m_url); });
    layout->addWidget(view, 0, Qt::AlignCenter);

    auto *close = textButton(QStringLiteral("CLOSE"), hudFont(8, QFont::DemiBold, 2.0),
                             QStringLiteral("QPushButton { color: rgba(255,255,255,102); background: transparent;"
                                            " border: none; }"),
                             this);
    close->setObjectName(QStringLiteral("closeButton"));
    connect(close, &QPushButton::clicked, this, [this] {
        if (m_onDismiss)
            m_onDismiss();
    });
    layout->addWidget(close, 0, Qt::AlignCenter);
}

bool QuickFloopPostedView::openLink(const QString &url)
{
    // Strict mode rejects a malformed address instead of repairing it.
    const QUrl parsed(url, QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    // An address without a host is refused even when its scheme is http, and a file or custom
    // scheme never reaches the desktop's handlers.
    if (!parsed.isValid() || parsed.host().isEmpty()
        || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return false;
    return QDesktopServices::openUrl(parsed);
}
