/*
 * Builds the Home tab's widgets once and afterwards changes what they show. The constructor puts
 * the sign-in notice above a scroll area holding the tiles, upload status, last link and shortcut
 * parts, then connects the models' change signals to refresh. refresh takes nothing from the
 * signal that called it: it reads the current state from the owner's services, so extra calls give
 * the same page. Clicks go the other way, to the owner's actions, except on the shortcut card,
 * which calls QuickFloop directly. The owner is held by a QPointer and can be null, so it is
 * tested before use.
 */
#include "HomePage.h"

#include "ContentView.h"
#include "FloopAccount.h"
#include "FloopUploader.h"
#include "QuickFloop.h"
#include "ShellStyle.h"
#include "Theme.h"
#include "UploadProgressBar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {
QString tileStyle()
{
    // A dark frosted tile.
    return QStringLiteral("QPushButton{background:%1;border:1px solid %2;border-radius:12px;}"
                          "QPushButton:hover{background:%3;}")
        .arg(ShellStyle::css(ShellStyle::alpha(Qt::white, 0.06)), ShellStyle::css(ShellStyle::alpha(Qt::white, 0.08)),
             ShellStyle::css(ShellStyle::alpha(Qt::white, 0.1)));
}

QPushButton *plainButton(QWidget *parent, const QString &name)
{
    auto *b = new QPushButton(parent);
    b->setObjectName(name);
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}
} // namespace

// With a null owner the page is still built, but no model is connected, refresh returns at once
// and the tiles do nothing when clicked.
HomePage::HomePage(ContentView *owner, QWidget *parent)
    : QWidget(parent)
    , m_owner(owner)
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(12);

    // Sign-in notice.
    m_notice = new QWidget(this);
    m_notice->setObjectName(QStringLiteral("sessionNotice"));
    m_notice->setAttribute(Qt::WA_StyledBackground);
    // The ID selector keeps the orange on the strip itself. A bare background rule would also
    // reach the label and the button inside it.
    m_notice->setStyleSheet(QStringLiteral("#sessionNotice{background:%1;}").arg(ShellStyle::css(Theme::accentOrange())));
    auto *noticeRow = new QHBoxLayout(m_notice);
    noticeRow->setContentsMargins(14, 8, 14, 8);
    noticeRow->setSpacing(8);
    noticeRow->addWidget(ShellStyle::label(QStringLiteral("Session expired"), ShellStyle::font(10, QFont::DemiBold),
                                           Qt::white, m_notice));
    noticeRow->addStretch(1);
    auto *signIn = new QPushButton(QStringLiteral("Sign In"), m_notice);
    signIn->setObjectName(QStringLiteral("signInButton"));
    signIn->setCursor(Qt::PointingHandCursor);
    signIn->setFont(ShellStyle::font(9, QFont::Bold));
    signIn->setStyleSheet(QStringLiteral("QPushButton{color:white;background:%1;border:none;border-radius:9px;"
                                         "padding:4px 10px;}")
                              .arg(ShellStyle::css(ShellStyle::alpha(Qt::white, 0.2))));
    connect(signIn, &QPushButton::clicked, this, [this] {
        if (m_owner)
            m_owner->sessionSignInAction();
    });
    noticeRow->addWidget(signIn);
    outer->addWidget(m_notice);

    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("homeScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // With no horizontal bar the content has to fit the width, which is why refresh shortens the
    // link text.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea{background:transparent;}"));
    scroll->viewport()->setAutoFillBackground(false);
    auto *body = new QWidget;
    body->setAutoFillBackground(false);
    auto *col = new QVBoxLayout(body);
    // 20 from the page frame plus 16 of the page itself.
    col->setContentsMargins(20 + 16, 14, 20 + 16, 16);
    col->setSpacing(14);
    col->addSpacing(35 - 14);

    auto *tiles = new QHBoxLayout;
    tiles->setSpacing(8);
    struct TileDef {
        const char *name;
        const char *icon;
        QString emoji;
        const char *label;
    };
    // The order here is tied to the connects below, which pick the buttons by index 0 to 3. Moving
    // a row without moving its connect would give a tile another tile's action.
    const TileDef defs[] = {{"tile.quickFloop", "", ShellStyle::motifEmoji(), "Quick Floop"},
                            {"tile.call", "person.fill", QString(), "1:1 Call"},
                            {"tile.group", "person.3.fill", QString(), "Group"},
                            {"tile.voice", "waveform", QString(), "Voice"}};
    QList<QPushButton *> tileButtons;
    for (const TileDef &d : defs) {
        // actionTile makes the tile a child of the page. It moves under the scrolled body when the
        // tiles layout is added to col.
        QPushButton *t = actionTile(QLatin1String(d.icon), d.emoji, QLatin1String(d.label));
        t->setObjectName(QLatin1String(d.name));
        // Equal stretch, together with the tiles' expanding width policy, shares the row evenly
        // between the four.
        tiles->addWidget(t, 1);
        tileButtons.append(t);
    }
    connect(tileButtons[0], &QPushButton::clicked, this, [this] {
        if (m_owner)
            m_owner->quickFloopAction();
    });
    connect(tileButtons[1], &QPushButton::clicked, this, [this] {
        if (m_owner)
            m_owner->oneOnOneCallAction();
    });
    connect(tileButtons[2], &QPushButton::clicked, this, [this] {
        if (m_owner)
            m_owner->roomInviteAction(ContentView::SfuRoomMode::video);
    });
    connect(tileButtons[3], &QPushButton::clicked, this, [this] {
        if (m_owner)
            m_owner->roomInviteAction(ContentView::SfuRoomMode::voice);
    });
    col->addLayout(tiles);

    // Upload status.
    m_progressBox = new QWidget(body);
    auto *progressCol = new QVBoxLayout(m_progressBox);
    progressCol->setContentsMargins(0, 0, 0, 0);
    progressCol->setSpacing(5);
    m_progressBar = new UploadProgressBar(m_progressBox);
    m_progressBar->setObjectName(QStringLiteral("uploadProgress"));
    m_status = ShellStyle::label(QString(), ShellStyle::font(9, QFont::DemiBold, 1.4), Theme::accentBlue(), m_progressBox);
    m_status->setObjectName(QStringLiteral("uploadStatus"));
    m_status->setWordWrap(true);
    progressCol->addWidget(m_progressBar);
    progressCol->addWidget(m_status);
    col->addWidget(m_progressBox);

    m_link = plainButton(body, QStringLiteral("floopLink"));
    m_link->setStyleSheet(QStringLiteral("QPushButton{border:none;background:transparent;text-align:left;}"));
    auto *linkRow = new QHBoxLayout(m_link);
    linkRow->setContentsMargins(0, 0, 0, 0);
    linkRow->setSpacing(5);
    auto *linkIcon = new QLabel(m_link);
    linkIcon->setPixmap(ShellStyle::symbol(QStringLiteral("link"), 9, Theme::accentBlue()));
    linkRow->addWidget(linkIcon);
    m_linkText = ShellStyle::label(QString(), ShellStyle::monoFont(10), Theme::accentBlue(), m_link);
    m_linkText->setObjectName(QStringLiteral("floopLinkText"));
    linkRow->addWidget(m_linkText, 1);
    // The height is set by hand because a push button takes its size hint from its own text and
    // icon, not from a layout placed inside it. This button has neither.
    m_link->setFixedHeight(16);
    connect(m_link, &QPushButton::clicked, this, [this] {
        if (!m_owner || !m_owner->services().uploader)
            return;
        if (const auto url = m_owner->services().uploader->floopURL())
            m_owner->openLink(*url);
    });
    col->addWidget(m_link);

    // Shortcut card.
    m_shortcutCard = plainButton(body, QStringLiteral("shortcutCard"));
    m_shortcutCard->setStyleSheet(QStringLiteral("QPushButton{background:%1;border:1px solid %2;border-radius:10px;}")
                                      .arg(ShellStyle::css(ShellStyle::alpha(Theme::accentBlue(), 0.04)),
                                           ShellStyle::css(ShellStyle::alpha(Theme::accentBlue(), 0.15))));
    auto *card = new QHBoxLayout(m_shortcutCard);
    card->setContentsMargins(10, 10, 10, 10);
    card->setSpacing(8);
    // The keys as this keyboard has them: the right Super key, tapped twice
    // (on two lines, to leave the texts beside it their room).
    auto *keys = ShellStyle::label(QStringLiteral("Right Super\n\u00d72"), ShellStyle::monoFont(12, QFont::Bold),
                                   Theme::accentBlue(), m_shortcutCard);
    keys->setObjectName(QStringLiteral("shortcutKeys"));
    keys->setAlignment(Qt::AlignCenter);
    card->addWidget(keys);
    auto *cardTexts = new QVBoxLayout;
    cardTexts->setSpacing(2);
    cardTexts->addWidget(ShellStyle::label(QStringLiteral("Activate the shortcut"), ShellStyle::font(11, QFont::Medium),
                                           Theme::paper(), m_shortcutCard));
    cardTexts->addWidget(ShellStyle::label(QStringLiteral("It's a game changer — floop from anywhere"),
                                           ShellStyle::font(8), Theme::silver(), m_shortcutCard));
    card->addLayout(cardTexts);
    card->addStretch(1);
    auto *arrow = new QLabel(m_shortcutCard);
    arrow->setPixmap(ShellStyle::symbol(QStringLiteral("arrow.right"), 9, ShellStyle::alpha(Theme::accentBlue(), 0.5)));
    card->addWidget(arrow);
    // The labels cover most of the button, so the mouse has to pass through them for the press,
    // hover and cursor to be the button's. This must come after the last label is made, since
    // findChildren sees those that exist by now.
    for (QLabel *l : m_shortcutCard->findChildren<QLabel *>())
        l->setAttribute(Qt::WA_TransparentForMouseEvents);
    // As with the link row, the button ignores its inner layout when it works out its size. The
    // height therefore comes from the layout's own hint, and has to be read once the texts are in.
    m_shortcutCard->setMinimumHeight(card->sizeHint().height());
    connect(m_shortcutCard, &QPushButton::clicked, this, [] { QuickFloop::openAccessibilitySettings(); });
    col->addWidget(m_shortcutCard);

    m_shortcutActive = new QWidget(body);
    m_shortcutActive->setObjectName(QStringLiteral("shortcutActive"));
    auto *active = new QHBoxLayout(m_shortcutActive);
    active->setContentsMargins(0, 0, 0, 0);
    active->setSpacing(6);
    auto *dot = new QLabel(m_shortcutActive);
    dot->setFixedSize(5, 5);
    dot->setStyleSheet(QStringLiteral("background:#34c759;border-radius:2px;"));
    active->addWidget(dot);
    active->addWidget(ShellStyle::label(QStringLiteral("Quick Floop active \u00b7 right Super twice"),
                                        ShellStyle::font(9), ShellStyle::alpha(Theme::silver(), 0.5),
                                        m_shortcutActive));
    active->addStretch(1);
    col->addWidget(m_shortcutActive);
    col->addStretch(1);

    scroll->setWidget(body);
    body->setAutoFillBackground(false); // the scroll area turns it on
    outer->addWidget(scroll, 1);

    // The services are optional one by one: a missing account, uploader or quick floop leaves its
    // signals unconnected, and refresh copes with the same gaps.
    if (m_owner) {
        const auto &s = m_owner->services();
        if (FloopAccount *account = s.account) {
            // The list holds member pointers of one type, so a signal with different arguments
            // can't be added here and needs a connect of its own.
            for (auto sig : {&FloopAccount::sessionExpiredChanged, &FloopAccount::usernameChanged,
                             &FloopAccount::profileChanged})
                connect(account, sig, this, &HomePage::refresh);
        }
        if (FloopUploader *up = s.uploader) {
            for (auto sig : {&FloopUploader::isUploadingChanged, &FloopUploader::progressChanged,
                             &FloopUploader::uploadStatusChanged, &FloopUploader::floopURLChanged})
                connect(up, sig, this, &HomePage::refresh);
        }
        if (QuickFloop *q = s.quickFloop)
            connect(q, &QuickFloop::changed, this, &HomePage::refresh);
    }
    // Sets the first visibility of the parts before the page is shown. Without it the notice, the
    // link row and both shortcut parts would appear together until a model changed.
    refresh();
}

// Makes one tile with a picture above its label. The emoji wins when both are given, and with
// neither the tile has text alone. The picture and text are child widgets with their own fonts, so
// the button's own text stays empty and its height is fixed at 56.
QPushButton *HomePage::actionTile(const QString &icon, const QString &emoji, const QString &label)
{
    auto *tile = new QPushButton(this);
    tile->setCursor(Qt::PointingHandCursor);
    tile->setFixedHeight(56);
    tile->setMinimumWidth(40);
    tile->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    tile->setStyleSheet(tileStyle());
    auto *col = new QVBoxLayout(tile);
    col->setContentsMargins(0, 8, 0, 8);
    col->setSpacing(5);
    QLabel *picture = nullptr;
    if (!emoji.isEmpty()) {
        picture = ShellStyle::label(emoji, ShellStyle::font(18), Qt::white, tile);
    } else if (!icon.isEmpty()) {
        picture = new QLabel(tile);
        picture->setPixmap(ShellStyle::symbol(icon, 16, Qt::white));
    }
    if (picture) {
        picture->setAlignment(Qt::AlignCenter);
        picture->setAttribute(Qt::WA_TransparentForMouseEvents);
        col->addWidget(picture, 1);
    }
    auto *text = ShellStyle::label(label, ShellStyle::font(8, QFont::DemiBold, 0.5), ShellStyle::alpha(Theme::paper(), 0.7),
                                   tile);
    text->setAlignment(Qt::AlignCenter);
    text->setAttribute(Qt::WA_TransparentForMouseEvents);
    col->addWidget(text);
    return tile;
}

void HomePage::refresh()
{
    if (!m_owner)
        return;
    const auto &s = m_owner->services();
    // The token's expiry is only asked when the flag does not already say so.
    const bool expired = s.account && (s.account->sessionExpired() || s.account->isAccessTokenExpired());
    // No account counts as not expired, so the notice stays hidden when there is nothing to sign
    // in to.
    m_notice->setVisible(expired);

    FloopUploader *up = s.uploader;
    // A post that failed keeps its status up (until the next post starts), so
    // a refusal is never silent.
    const bool showProgress = up && (up->isUploading() || up->progress() > 0 || up->lastFailure());
    // Progress above 0 also keeps the box up once isUploading has turned false. An upload that has
    // started but still stands at 0 is shown through isUploading.
    m_progressBox->setVisible(showProgress);
    if (up) {
        m_progressBar->setProgress(up->progress());
        m_status->setText(up->uploadStatus().toUpper());
    }
    const std::optional<QString> link = up ? up->floopURL() : std::nullopt;
    // Without an uploader the link is nullopt, so the row is hidden and its old text doesn't
    // matter.
    m_link->setVisible(link.has_value());
    if (link) {
        // Works on a copy: the prefix is cut for display, while the uploader's own address stays
        // whole for the click.
        QString shown = *link;
        shown.remove(QStringLiteral("https://"));
        m_linkText->setToolTip(shown);
        // Cutting in the middle keeps both the host and the end of the address readable within 300
        // pixels. The tooltip holds the uncut text.
        m_linkText->setText(QFontMetrics(m_linkText->font()).elidedText(shown, Qt::ElideMiddle, 300));
    }
    // accessibilityTrusted is a callback that may be unset, and unset counts as not trusted.
    // Exactly one of the two shortcut parts is visible: the card that offers the setup, or the
    // line that says it is active.
    const bool trusted = m_owner->accessibilityTrusted && m_owner->accessibilityTrusted();
    m_shortcutCard->setVisible(!trusted);
    m_shortcutActive->setVisible(trusted);
}

// Reads everything again on each show, which picks up what can change without a signal, such as a
// token that ran out while the page was hidden.
void HomePage::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    refresh();
}
