// The wish screen's meta bar (RUNNING banner, fact chips, result link, RETRY and
// the reload timer) and the fallback shown when there is no message to show.
#include "NimboWishDetailView.h"

#include "DekBox.h"
#include "DekButton.h"
#include "DekLook.h"
#include "DekSpinner.h"
#include "DekSymbol.h"
#include "DekWrapLabel.h"
#include "Endpoints.h"
#include "NimboEmoji.h"
#include "NimboManager.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

namespace {
// Status is compared exactly, including case. Any value other than these two counts as neither
// running nor pending, which is the condition for showing RETRY.
bool isRunning(const NimboDispatch &d) { return d.status == QLatin1String("running"); }
bool isPending(const NimboDispatch &d) { return d.status == QLatin1String("pending"); }
} // namespace

// Unknown facts are left out rather than shown as zero or blank. Three turns, a cost of 0.0421 and
// an empty model give "3 turns" and "$0.042". refreshMetaBar() compares this list with the
// previous one to decide whether to rebuild the chips.
QStringList NimboWishDetailView::metaChipTexts(const NimboDispatch &d)
{
    QStringList chips;
    if (d.turns >= 1)
        chips << QString::number(d.turns) + QStringLiteral(" turns");
    if (d.usdCost > 0)
        chips << QString::asprintf("$%.3f", d.usdCost);
    if (!d.model.isEmpty())
        chips << d.model;
    return chips;
}

std::optional<QUrl> NimboWishDetailView::resultPageURL(const QString &floopUsername, const QString &clipId)
{
    // Only the host of the configured address is used; its scheme, port and path do not carry over
    // into the result.
    const QString siteHost = QUrl(Endpoints::current().programWeb).host();
    if (siteHost.isEmpty())
        return std::nullopt;
    const QString user = floopUsername.isEmpty() ? QStringLiteral("nimbo") : floopUsername;
    // The user name becomes one host label and the clip id one path segment, so
    // neither can point the link at another site or page.
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    // Strict mode rejects a host with invalid characters instead of repairing it, and the check
    // below then returns no address.
    url.setHost(user + QLatin1Char('.') + siteHost, QUrl::StrictMode);
    // Encoding turns a slash in the clip id into %2F, so "a/b" ends up as "/nimbo/a%2Fb". The mode
    // must be given, since setPath() by default takes its input as decoded and would encode the
    // percent sign a second time.
    url.setPath(QStringLiteral("/nimbo/") + QString::fromLatin1(QUrl::toPercentEncoding(clipId)), QUrl::StrictMode);
    // QUrl returns the host in lower case, so the expected ending is lowered too. The leading dot
    // makes the match start at a label boundary.
    if (!url.isValid() || url.host().isEmpty() || !url.host().endsWith(QLatin1Char('.') + siteHost.toLower()))
        return std::nullopt;
    return url;
}

// Returned without a parent; refreshMetaBar() inserts it into the chips row, which adopts it.
QWidget *NimboWishDetailView::metaChip(const QString &text)
{
    auto *chip = new DekBox({DekLook::alpha(T::paper(), 0.04), Qt::transparent, 0, 4});
    chip->setObjectName(QStringLiteral("metaChip"));
    auto *row = new QHBoxLayout(chip);
    row->setContentsMargins(6, 3, 6, 3);
    row->addWidget(DekLook::label(text, DekLook::font(8, QFont::DemiBold, DekLook::Design::monospaced),
                                  DekLook::alpha(T::paper(), 0.35)));
    return chip;
}

// Builds the fixed parts and stores the banner, chips row and RETRY pointers. It must run before
// refreshMetaBar(), which uses those pointers without checking them.
QWidget *NimboWishDetailView::buildMetaBar()
{
    auto *bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("metaBar"));
    auto *column = new QVBoxLayout(bar);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *banner = new DekBox({DekLook::alpha(T::blue(), 0.06), Qt::transparent, 0, 0, DekBox::Shape::rectangle}, bar);
    banner->setObjectName(QStringLiteral("runningBanner"));
    auto *bannerRow = new QHBoxLayout(banner);
    bannerRow->setContentsMargins(12, 4, 12, 4);
    bannerRow->setSpacing(6);
    bannerRow->addWidget(new DekSpinner(8, T::blue(), banner));
    bannerRow->addWidget(DekLook::label(QStringLiteral("RUNNING"),
                                        DekLook::font(8, QFont::DemiBold, DekLook::Design::standard, 1.2), T::blue()));
    bannerRow->addStretch(1);
    m_runningBanner = banner;
    column->addWidget(banner);

    auto *chips = new DekBox({DekLook::alpha(T::paper(), 0.02), Qt::transparent, 0, 0, DekBox::Shape::rectangle}, bar);
    chips->setObjectName(QStringLiteral("chipsRow"));
    m_chipsRow = new QHBoxLayout(chips);
    m_chipsRow->setContentsMargins(12, 6, 12, 6);
    m_chipsRow->setSpacing(8);
    // The stretch starts as item 0. Chips are later inserted in front of it, so they stay on the
    // left while the link and RETRY stay on the right.
    m_chipsRow->addStretch(1);

    auto *link = new DekButton(chips);
    link->setObjectName(QStringLiteral("resultLink"));
    link->setFixedSize(24, 24);
    link->row()->addWidget(new DekSymbol(QStringLiteral("link"), 10, T::blue()), 0, Qt::AlignCenter);
    // The wish is looked up at click time, so the link follows the current entry rather than the
    // one known when the bar was built. A click does nothing when no address results or openURL is
    // unset, since calling an empty std::function would throw.
    connect(link, &QAbstractButton::clicked, this, [this] {
        if (const auto url = resultPageURL(m_floopUsername, dispatch().clipId); url && openURL)
            openURL(*url);
    });
    m_chipsRow->addWidget(link);

    m_retry = new DekButton(chips);
    m_retry->setObjectName(QStringLiteral("retryButton"));
    m_retry->setBoxStyle({Qt::transparent, DekLook::alpha(T::orange(), 0.3), 0.5, 0, DekBox::Shape::capsule});
    QHBoxLayout *retryRow = m_retry->row();
    retryRow->setContentsMargins(8, 4, 8, 4);
    retryRow->setSpacing(3);
    retryRow->addWidget(new DekSymbol(QStringLiteral("arrow.counterclockwise"), 8, T::orange()), 0, Qt::AlignVCenter);
    retryRow->addWidget(DekLook::label(QStringLiteral("RETRY"),
                                       DekLook::font(8, QFont::DemiBold, DekLook::Design::standard, 1), T::orange()));
    // The manager is held by a QPointer, which turns null when the manager is destroyed; the click
    // is then ignored.
    connect(m_retry, &QAbstractButton::clicked, this, [this] {
        if (m_manager)
            m_manager->retryWish(dispatch().clipId);
    });
    m_chipsRow->addWidget(m_retry);
    column->addWidget(chips);
    return bar;
}

// A running wish shows the banner, a pending one neither banner nor RETRY, and any other status
// shows RETRY. Visibility is set on each call, but the chips are rebuilt only when their texts
// differ, so repeated refreshes leave unchanged widgets alone.
void NimboWishDetailView::refreshMetaBar(const NimboDispatch &d)
{
    m_runningBanner->setVisible(isRunning(d));
    m_retry->setVisible(!isRunning(d) && !isPending(d));
    const QStringList texts = metaChipTexts(d);
    if (texts == m_chipTexts)
        return;
    // Only widgets listed in m_chips are removed, which leaves the stretch, link and RETRY in
    // place. Deleting them at once keeps old and new chips from appearing side by side.
    for (QWidget *chip : std::as_const(m_chips)) {
        m_chipsRow->removeWidget(chip);
        delete chip;
    }
    m_chips.clear();
    for (int i = 0; i < texts.size(); ++i) {
        QWidget *chip = metaChip(texts[i]);
        // Inserting at i keeps the order of the texts and stays ahead of the stretch: two chips
        // take positions 0 and 1, and the stretch moves to 2.
        m_chipsRow->insertWidget(i, chip);
        m_chips << chip;
    }
    // Remembered only after the rebuild, so the next call compares against what the row really
    // shows.
    m_chipTexts = texts;
}

// Stops any earlier timer first, so at most one drives loadMessages(). The interval is read here,
// so a later setTiming() takes effect at the next start. The first reload comes after one full
// interval, 5000 ms by default, not immediately.
void NimboWishDetailView::startRefreshTimer()
{
    stopRefreshTimer();
    m_refreshTimer = new QTimer(this);
    m_refreshTimer->setInterval(m_timing.refreshIntervalMs);
    connect(m_refreshTimer, &QTimer::timeout, this, &NimboWishDetailView::loadMessages);
    m_refreshTimer->start();
}

void NimboWishDetailView::stopRefreshTimer()
{
    if (!m_refreshTimer)
        return;
    m_refreshTimer->stop();
    // deleteLater() keeps the timer alive until control returns to the event loop, which matters
    // if this is reached from the timer's own timeout. Clearing the pointer makes
    // hasRefreshTimer() false right away.
    m_refreshTimer->deleteLater();
    m_refreshTimer = nullptr;
}

// Builds a fixed picture of the given wish: the transcript on the right, then at most one reply
// row on the left. It does not update itself, so a changed wish needs a new widget. The result has
// no parent and the caller takes it over.
QWidget *NimboWishDetailView::fallbackView(const NimboDispatch &d)
{
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("fallbackContent"));
    DekLook::clearBackground(content);
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(10, 8, 10, 8);
    column->setSpacing(10);
    const QFont text = DekLook::font(11, QFont::Normal);

    if (!d.transcript.isEmpty()) {
        auto *row = new QHBoxLayout;
        // This spacer keeps at least 40 pixels free on the left and takes the spare width, pushing
        // the transcript bubble to the right.
        row->addSpacerItem(new QSpacerItem(40, 0, QSizePolicy::MinimumExpanding, QSizePolicy::Minimum));
        auto *bubble = new DekBox({T::blue(), Qt::transparent, 0, 12}, content);
        bubble->setObjectName(QStringLiteral("transcriptBubble"));
        bubble->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
        auto *pad = new QHBoxLayout(bubble);
        pad->setContentsMargins(10, 7, 10, 7);
        pad->addWidget(new DekWrapLabel(d.transcript, text, Qt::white, 0, false, bubble));
        row->addWidget(bubble);
        column->addLayout(row);
    }

    // One reply row at most: the result, else the error, else a waiting bubble.
    auto replyRow = [&](const QString &mark, const QString &body, const QColor &color, const QColor &fill,
                        bool selectable, const QString &name) {
        // The lambda captures the local column, font and content by reference, so it may only be
        // called while this function runs.
        auto *row = new QHBoxLayout;
        row->setSpacing(6);
        auto *emoji = DekLook::label(mark, DekLook::font(10, QFont::Normal), T::paper());
        emoji->setContentsMargins(0, 2, 0, 0);
        row->addWidget(emoji, 0, Qt::AlignTop);
        auto *bubble = new DekBox({fill, Qt::transparent, 0, 12}, content);
        bubble->setObjectName(name);
        bubble->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
        auto *pad = new QHBoxLayout(bubble);
        pad->setContentsMargins(10, 7, 10, 7);
        pad->addWidget(new DekWrapLabel(body, text, color, 0, selectable, bubble));
        row->addWidget(bubble, 0, Qt::AlignTop);
        row->addSpacerItem(new QSpacerItem(20, 0, QSizePolicy::MinimumExpanding, QSizePolicy::Minimum));
        column->addLayout(row);
    };
    // A result wins over an error: if both are set, the error text is not shown. The result can be
    // selected, the error text cannot.
    if (!d.result.isEmpty()) {
        replyRow(NimboEmoji::agent(), d.result, T::paper(), DekLook::alpha(T::paper(), 0.06), true,
                 QStringLiteral("resultBubble"));
    } else if (!d.errorMessage.isEmpty()) {
        replyRow(QStringLiteral("\u274C"), d.errorMessage, T::orange(), DekLook::alpha(T::orange(), 0.08), false,
                 QStringLiteral("errorBubble"));
    } else if (isRunning(d)) {
        // Reached only when a running wish has neither result nor error. A pending wish without
        // either gets no reply row at all.
        auto *row = new QHBoxLayout;
        row->setSpacing(6);
        row->addWidget(DekLook::label(NimboEmoji::agent(), DekLook::font(10, QFont::Normal), T::paper()));
        auto *dots = new DekBox({DekLook::alpha(T::paper(), 0.06), Qt::transparent, 0, 12}, content);
        dots->setObjectName(QStringLiteral("waitingBubble"));
        auto *dotRow = new QHBoxLayout(dots);
        dotRow->setContentsMargins(10, 8, 10, 8);
        dotRow->setSpacing(3);
        for (int i = 0; i < 3; ++i) {
            auto *dot = new DekBox({DekLook::alpha(T::paper(), 0.3), Qt::transparent, 0, 0, DekBox::Shape::circle}, dots);
            dot->setFixedSize(4, 4);
            dotRow->addWidget(dot);
        }
        row->addWidget(dots);
        row->addStretch(1);
        column->addLayout(row);
    }
    // The stretch takes the spare height, so the rows stay together at the top.
    column->addStretch(1);
    return content;
}
