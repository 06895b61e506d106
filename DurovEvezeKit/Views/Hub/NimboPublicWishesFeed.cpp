/*
 * Shows one of three blocks, the loading note, the empty note or the card list, as refresh()
 * decides from the State. Cards are rebuilt only when the list differs from m_shown, while the
 * claimed marks are applied again to the cards on each pass that shows the list. Clicks leave as
 * signals, and a claimed card changes its look only when a later setState() says so. The time and
 * excerpt helpers are used while a card is built, so their texts stay as they are until the next
 * rebuild.
 */
#include "NimboPublicWishesFeed.h"

#include "DekBox.h"
#include "DekButton.h"
#include "DekClampedText.h"
#include "DekLook.h"
#include "DekSpinner.h"
#include "DekSymbol.h"
#include "NimboEmoji.h"
#include "NimboGlowEmoji.h"
#include "NimboHubCards.h"
#include "NimboThumbnail.h"
#include "NimboTriggerView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QRegularExpression>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>

namespace {
using T = NimboHubCards;
// Counted in characters as the user sees them, not in UTF-16 units.
constexpr int kExcerptLength = 120;

// An internet date-time, with or without fractional seconds; a zone is required,
// and the separator and zone letters are upper-case ("T", "Z").
std::optional<QDateTime> parsePosted(const QString &text)
{
    // Checked before Qt parses the text, because Qt reads a time without a zone as local time,
    // which would shift the age. "2024-05-01T10:00:00Z" and "2024-05-01T10:00:00.5+02:00" pass;
    // "2024-05-01T10:00:00" does not.
    static const QRegularExpression form(QStringLiteral(
        R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})$)"));
    if (!form.match(text).hasMatch())
        return std::nullopt;
    const QDateTime t = QDateTime::fromString(text, Qt::ISODateWithMs);
    // The pattern checks only the shape, so a month of 13 gets this far and is turned away here.
    if (!t.isValid())
        return std::nullopt;
    return t;
}

// What the platform would accept as an address; only web addresses are fetched later.
bool isAddress(const QString &text)
{
    // Strict mode rejects malformed text, where the tolerant default would try to repair it.
    return !text.isEmpty() && QUrl(text, QUrl::StrictMode).isValid();
}

QWidget *centredState(const QString &name, int spacing)
{
    auto *w = new QWidget;
    w->setObjectName(name);
    auto *col = new QVBoxLayout(w);
    col->setContentsMargins(0, 30, 0, 30);
    col->setSpacing(spacing);
    return w;
}
} // namespace

NimboPublicWishesFeed::Timing &NimboPublicWishesFeed::timing()
{
    // Handed out by mutable reference, so a caller changes the shared value in place.
    static Timing t;
    return t;
}

NimboPublicWishesFeed::NimboPublicWishesFeed(const State &state, QWidget *parent) : QWidget(parent), m_state(state)
{
    setObjectName(QStringLiteral("publicFeed"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    m_loading = centredState(QStringLiteral("publicLoading"), 8);
    m_loading->layout()->addWidget(new DekSpinner(16, T::purple()));
    m_loading->layout()->setAlignment(Qt::AlignHCenter);
    auto *loadingText = DekLook::label(QStringLiteral("Loading public floops..."), DekLook::font(11, QFont::Normal),
                                       DekLook::alpha(T::muted(), 0.4));
    m_loading->layout()->addWidget(loadingText);
    column->addWidget(m_loading);

    m_empty = centredState(QStringLiteral("publicEmpty"), 8);
    m_empty->layout()->setAlignment(Qt::AlignHCenter);
    const QList<NimboGlowEmoji::Glow> noGlow;
    m_empty->layout()->addWidget(new NimboGlowEmoji(24, 0.4, noGlow));
    m_empty->layout()->addWidget(DekLook::label(QStringLiteral("No public floops found"),
                                                DekLook::font(11, QFont::Normal), DekLook::alpha(T::muted(), 0.4)));
    auto *emptyRefresh = new DekButton;
    emptyRefresh->setObjectName(QStringLiteral("publicRefreshEmpty"));
    emptyRefresh->row()->addWidget(
        DekLook::label(QStringLiteral("Refresh"), DekLook::font(10, QFont::Medium), T::purple()));
    m_empty->layout()->addWidget(emptyRefresh);
    // The items are centred one by one, since an alignment set on the layout itself does not reach
    // them. The loops cover only what has already been added, so they must stay after the last
    // addWidget() of each block.
    for (int i = 0; i < m_empty->layout()->count(); ++i)
        m_empty->layout()->itemAt(i)->setAlignment(Qt::AlignHCenter);
    for (int i = 0; i < m_loading->layout()->count(); ++i)
        m_loading->layout()->itemAt(i)->setAlignment(Qt::AlignHCenter);
    column->addWidget(m_empty);

    m_list = new QWidget;
    m_list->setObjectName(QStringLiteral("publicList"));
    auto *list = new QVBoxLayout(m_list);
    list->setContentsMargins(0, 0, 0, 0);
    list->setSpacing(10);
    // A layout of its own for the cards, apart from the Refresh button. refresh() relies on this
    // when it empties the layout and when it pairs item i with wish i.
    m_cards = new QVBoxLayout;
    m_cards->setContentsMargins(0, 0, 0, 0);
    m_cards->setSpacing(10);
    list->addLayout(m_cards);
    auto *listRefresh = new DekButton;
    listRefresh->setObjectName(QStringLiteral("publicRefreshList"));
    listRefresh->row()->setContentsMargins(0, 6, 0, 6);
    listRefresh->row()->addWidget(DekLook::label(QStringLiteral("Refresh"), DekLook::font(10, QFont::Medium),
                                                 DekLook::alpha(T::muted(), 0.4)),
                                  1, Qt::AlignHCenter);
    list->addWidget(listRefresh);
    column->addWidget(m_list);

    for (DekButton *b : {emptyRefresh, listRefresh})
        connect(b, &QAbstractButton::clicked, this, &NimboPublicWishesFeed::refreshRequested);
    refresh();
}

void NimboPublicWishesFeed::setState(const State &state)
{
    m_state = state;
    refresh();
}

QString NimboPublicWishesFeed::formatPublicTime(const QString &postedAt, const QDateTime &now)
{
    const auto posted = parsePosted(postedAt);
    if (!posted)
        return postedAt;
    // Compares instants, so the zone offset in the text is taken into account. The results below
    // are cut, not rounded: 3599 seconds give "59m ago", 86399 give "23h ago" and 200000 give "2d
    // ago".
    const double elapsed = posted->msecsTo(now) / 1000.0;
    // A time in the future, such as from a clock that runs ahead, gives a negative age and also
    // reads "now".
    if (elapsed < 60)
        return QStringLiteral("now");
    if (elapsed < 3600)
        return QString::number(qint64(elapsed / 60)) + QStringLiteral("m ago");
    if (elapsed < 86400)
        return QString::number(qint64(elapsed / 3600)) + QStringLiteral("h ago");
    return QString::number(qint64(elapsed / 86400)) + QStringLiteral("d ago");
}

QString NimboPublicWishesFeed::transcriptExcerpt(const QString &transcript)
{
    // Steps by grapheme, so the cut cannot split a surrogate pair or an emoji joined from several
    // code points. `cut` is the string index just after the last counted character.
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, transcript);
    int count = 0;
    qsizetype cut = 0;
    while (count < kExcerptLength) {
        const qsizetype next = graphemes.toNextBoundary();
        // The finder returns -1 once the text has run out, which means there are fewer than 120
        // characters and nothing to shorten.
        if (next < 0)
            return transcript;
        cut = next;
        ++count;
    }
    // A text of exactly 120 characters ends the loop with `cut` at its end and gets no dots; with
    // 121 characters it is cut and gets them.
    if (cut >= transcript.size())
        return transcript;
    return transcript.left(cut) + QStringLiteral("...");
}

void NimboPublicWishesFeed::refresh()
{
    const bool loading = m_state.loading;
    const QList<NimboFloop> &wishes = m_state.wishes;
    m_loading->setVisible(loading);
    m_empty->setVisible(!loading && wishes.isEmpty());
    m_list->setVisible(!loading && !wishes.isEmpty());
    // The old cards and m_shown are left alone while hidden, so a reload that brings the same list
    // shows them again without a rebuild.
    if (loading || wishes.isEmpty())
        return;

    // Cards stay while the list is the same, so their pictures are fetched once.
    if (wishes != m_shown || m_cards->count() != wishes.size()) {
        // The comparison covers order as well as content, so a reordered list also rebuilds all
        // the cards and keeps wish i at card i.
        m_shown = wishes;
        // Deleting a layout item does not delete its widget, so both are handled here. The widget
        // goes through deleteLater() because this may run inside a click on a button of that very
        // card, and it is hidden at once because it stays a child of the list until then.
        while (QLayoutItem *item = m_cards->takeAt(0)) {
            if (QWidget *w = item->widget()) {
                w->hide();
                w->deleteLater();
            }
            delete item;
        }
        for (const NimboFloop &f : wishes) {
            QWidget *card = publicWishCard(f);
            m_cards->addWidget(card);
            // A child added to a parent that is already visible stays hidden until it is shown.
            card->show();
        }
    }
    // Card by card in list order: a floop the platform lists twice gets two
    // cards, and each must show its own state.
    const QSet<QString> &claimed = m_state.claimedClipIds;
    // A card counts as claimed if the platform lists the floop as dispatched or it was claimed
    // here. With wishes A, B, A and A claimed, cards 0 and 2 show the claimed row and card 1 keeps
    // its button.
    for (int i = 0; i < wishes.size() && i < m_cards->count(); ++i)
        if (QWidget *card = m_cards->itemAt(i)->widget())
            setClaimed(card, wishes.at(i).dispatched || claimed.contains(wishes.at(i).clipId));
}

// Builds one card from a floop. It contains both the claimed row and the claim button, and the
// caller must follow with setClaimed() to leave only one of them visible. The card has no parent
// until it is added to the list's layout.
QWidget *NimboPublicWishesFeed::publicWishCard(const NimboFloop &floop)
{
    DekBox::Style face;
    face.fill = T::card();
    face.radius = 14;
    auto *card = new DekBox(face);
    card->setObjectName(QStringLiteral("publicWishCard"));
    card->setProperty("clipId", floop.clipId);
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(10);

    auto *top = new QHBoxLayout;
    top->setSpacing(10);
    top->setContentsMargins(0, 0, 0, 0);
    auto *left = new QVBoxLayout;
    left->setSpacing(6);
    left->setContentsMargins(0, 0, 0, 0);

    auto *creatorRow = new QHBoxLayout;
    creatorRow->setSpacing(8);
    creatorRow->setContentsMargins(0, 0, 0, 0);
    // Text that is not a valid address gets the person symbol, so the row has a picture in either
    // case.
    if (isAddress(floop.creatorAvatarURL)) {
        auto *avatar = new NimboThumbnail(QSize(28, 28), 14, DekLook::alpha(T::paper(), 0.08));
        avatar->setObjectName(QStringLiteral("creatorAvatar"));
        avatar->load(floop.creatorAvatarURL);
        creatorRow->addWidget(avatar, 0, Qt::AlignVCenter);
    } else {
        auto *person = new DekSymbol(QStringLiteral("person.circle.fill"), 24, DekLook::alpha(T::muted(), 0.3));
        person->setObjectName(QStringLiteral("creatorPlaceholder"));
        creatorRow->addWidget(person, 0, Qt::AlignVCenter);
    }
    auto *nameBlock = new QVBoxLayout;
    nameBlock->setSpacing(1);
    nameBlock->setContentsMargins(0, 0, 0, 0);
    auto *nameRow = new QHBoxLayout;
    nameRow->setSpacing(4);
    nameRow->setContentsMargins(0, 0, 0, 0);
    auto *name = DekLook::label(QStringLiteral("@") + floop.creator, DekLook::font(11, QFont::DemiBold),
                                DekLook::alpha(T::paper(), 0.8));
    name->setObjectName(QStringLiteral("creatorName"));
    nameRow->addWidget(name);
    if (floop.hasNimbo) {
        auto *mark = DekLook::label(NimboEmoji::agent(), DekLook::font(9, QFont::Normal), T::paper());
        mark->setObjectName(QStringLiteral("nimboMark"));
        nameRow->addWidget(mark);
    }
    nameRow->addStretch(1);
    nameBlock->addLayout(nameRow);
    auto *when = DekLook::label(formatPublicTime(floop.postedAt), DekLook::font(9, QFont::Normal),
                                DekLook::alpha(T::muted(), 0.3));
    when->setObjectName(QStringLiteral("postedTime"));
    nameBlock->addWidget(when);
    creatorRow->addLayout(nameBlock, 1);
    left->addLayout(creatorRow);

    auto *excerpt = new DekClampedText(transcriptExcerpt(floop.transcript), DekLook::font(12, QFont::Normal),
                                       DekLook::alpha(T::paper(), 0.65), 3);
    excerpt->setObjectName(QStringLiteral("transcriptExcerpt"));
    left->addWidget(excerpt);
    top->addLayout(left, 1);

    // Unlike the avatar, a missing thumbnail has no placeholder: the button is left out, and with
    // it this card's way to the watch page.
    if (isAddress(floop.thumbnailURL)) {
        auto *watch = new DekButton;
        watch->setObjectName(QStringLiteral("thumbnailButton"));
        auto *thumb = new NimboThumbnail(QSize(50, 66), 8, DekLook::alpha(T::paper(), 0.05));
        thumb->load(floop.thumbnailURL);
        watch->row()->addWidget(thumb);
        // Copied for the handler, which runs long after the `floop` reference has ended.
        const QString clipId = floop.clipId;
        connect(watch, &QAbstractButton::clicked, this, [this, clipId] {
            // When no watch page address can be made from the clip id, the click does nothing.
            if (const auto url = NimboTriggerView::watchPageURL(clipId))
                emit watchRequested(*url);
        });
        top->addWidget(watch, 0, Qt::AlignTop);
    }
    column->addLayout(top);

    DekBox::Style claimedFace;
    claimedFace.fill = DekLook::alpha(T::paper(), 0.03);
    claimedFace.radius = 8;
    auto *claimed = new DekBox(claimedFace);
    claimed->setObjectName(QStringLiteral("claimedRow"));
    auto *claimedRow = new QHBoxLayout(claimed);
    claimedRow->setContentsMargins(0, 7, 0, 7);
    claimedRow->setSpacing(4);
    claimedRow->addStretch(1);
    claimedRow->addWidget(new DekSymbol(QStringLiteral("checkmark"), 9, DekLook::alpha(T::muted(), 0.3)));
    claimedRow->addWidget(
        DekLook::label(QStringLiteral("Claimed"), DekLook::font(10, QFont::Medium), DekLook::alpha(T::muted(), 0.3)));
    claimedRow->addStretch(1);
    column->addWidget(claimed);

    auto *claimButton = new DekButton;
    claimButton->setObjectName(QStringLiteral("claimButton"));
    DekBox::Style claimFace;
    claimFace.fill = DekLook::alpha(T::purple(), 0.5);
    claimFace.radius = 8;
    claimButton->setBoxStyle(claimFace);
    QHBoxLayout *claimRow = claimButton->row();
    claimRow->setContentsMargins(0, 8, 0, 8);
    claimRow->setSpacing(5);
    claimRow->addStretch(1);
    const QList<NimboGlowEmoji::Glow> noGlow;
    claimRow->addWidget(new NimboGlowEmoji(12, 0.4, noGlow));
    claimRow->addWidget(DekLook::label(QStringLiteral("CLAIM — Run Nimbo"),
                                       DekLook::font(11, QFont::DemiBold, DekLook::Design::standard, 0.5), Qt::white));
    claimRow->addStretch(1);
    // The handler keeps its own copy of the floop, so the signal carries the floop this card was
    // built from even after the State has been replaced.
    connect(claimButton, &QAbstractButton::clicked, this, [this, floop] { emit claimRequested(floop); });
    column->addWidget(claimButton);
    return card;
}

// Finds both parts by object name, so the names must match those set in publicWishCard(). The
// search stays inside the given card, which lets two cards for the same floop be set
// independently.
void NimboPublicWishesFeed::setClaimed(QWidget *card, bool claimed)
{
    if (auto *row = card->findChild<QWidget *>(QStringLiteral("claimedRow")))
        row->setVisible(claimed);
    if (auto *button = card->findChild<QWidget *>(QStringLiteral("claimButton")))
        button->setVisible(!claimed);
}
