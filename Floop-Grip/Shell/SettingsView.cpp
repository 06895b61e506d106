/*
 * Builds the settings page: a fixed header above a scrolling column of account, audio input and
 * about cards. The constructor lays out the empty cards and keeps the column layouts of the first
 * two, which their build methods clear and refill whenever the data behind them changes. Profile
 * changes refill the account card, and recorder changes refill the audio card only if the device
 * list or selection differs from what it shows. Desktop actions go through replaceable hooks that
 * get defaults before anything uses them.
 */
#include "SettingsView.h"

#include "AppMain.h"
#include "AudioRecorder.h"
#include "Endpoints.h"
#include "FloopAccount.h"
#include "Http.h"
#include "MediaModule.h"
#include "Symbols.h"
#include "Theme.h"

#include <QApplication>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

QColor alpha(const QColor &c, double opacity)
{
    QColor out = c;
    out.setAlphaF(opacity);
    return out;
}

// The alpha is written as a fraction with three decimals, so an opacity of 0.05 becomes 0.050 in
// the style sheet.
QString rgba(const QColor &c)
{
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF(), 0, 'f', 3);
}

QFont pageFont(int pixelSize, QFont::Weight weight)
{
    QFont f = QApplication::font();
    f.setPixelSize(pixelSize);
    f.setWeight(weight);
    return f;
}

// The symbol in one colour.
QIcon tinted(const QString &symbol, const QColor &color, int side)
{
    // Drawn at twice the asked side to stay sharp on dense screens: side 10 asks for 20 by 20
    // pixels. SourceIn then keeps the symbol's own transparency and replaces only its colour.
    QPixmap pm = Symbols::icon(symbol).pixmap(side * 2, side * 2);
    QPainter p(&pm);
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(pm.rect(), color);
    p.end();
    return QIcon(pm);
}

// Rounded card: paper at 3 % with a hairline of paper at 8 %.
class SettingsCard : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPen pen(alpha(Theme::paper(), 0.08));
        pen.setWidthF(0.5);
        p.setPen(pen);
        p.setBrush(alpha(Theme::paper(), 0.03));
        // The inset is half of the 0.5 wide pen, so the whole hairline falls inside the widget and
        // is not cut off at its edges.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25), 12, 12);
    }
};

// The two button faces of the page: full width, text centred, rounded 8.
QPushButton *faceButton(const QString &text, const QColor &accent, double textOpacity, const QString &name)
{
    auto *b = new QPushButton(text);
    b->setObjectName(name);
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setFont(pageFont(10, QFont::Medium));
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // One accent serves three times: at the caller's opacity for the text, at 0.05 for the fill
    // and at 0.15 for the border.
    b->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: %2; border: 1px solid %3; border-radius: 8px;"
                                    " padding: 8px 0px; }")
                         .arg(rgba(alpha(accent, textOpacity)), rgba(alpha(accent, 0.05)), rgba(alpha(accent, 0.15))));
    return b;
}

// Empties a layout so that it can be filled again; the layout itself stays. Widgets are deleted
// later, not at once, because a rebuild can be reached from the signal of a button or menu inside
// the card, and that object must survive until its handler returns.
void clearLayout(QLayout *layout)
{
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *w = item->widget())
            w->deleteLater();
        else if (QLayout *l = item->layout())
            clearLayout(l);
        // For a nested layout the item is the layout itself, already emptied by the recursive
        // call, so this frees it too. For a widget or a stretch it frees just the item.
        delete item;
    }
}

// Fetches the avatar and shows it clipped to a circle; the panel fill stays on failure.
QCoro::Task<> fetchAvatar(QPointer<QLabel> target, QUrl url, int side)
{
    QCoro::Task<HttpReply> sending = Http::get(Http::request(url));
    const HttpReply reply = co_await sending;
    // The account card may have been rebuilt during the request, which deletes the label; the
    // QPointer is null by then and the picture is dropped.
    if (!target || !reply.isSuccess())
        co_return;
    QImage image;
    if (!image.loadFromData(reply.body))
        co_return;
    // Scaled to cover the square, then centred so that the excess is cut evenly. With side 38 the
    // square is 76 pixels: a 200 by 100 picture becomes 152 by 76 and is drawn at x = (76 - 152) /
    // 2 = -38.
    image = image.scaled(side * 2, side * 2, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    QPixmap round(side * 2, side * 2);
    round.fill(Qt::transparent);
    QPainter p(&round);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addEllipse(round.rect());
    p.setClipPath(clip);
    p.drawImage(QPoint((side * 2 - image.width()) / 2, (side * 2 - image.height()) / 2), image);
    p.end();
    // Makes the 76 pixel picture take up 38 logical pixels, the size of the label.
    round.setDevicePixelRatio(2.0);
    target->setPixmap(round);
}

} // namespace

SettingsView::SettingsView(FloopAccount *account, AudioRecorder *recorder, std::function<void()> onSignOut,
                           QWidget *parent, Desktop desktop)
    : QWidget(parent), m_account(account), m_recorder(recorder), m_onSignOut(std::move(onSignOut)),
      m_desktop(std::move(desktop))
{
    setObjectName(QStringLiteral("settingsView"));
    // Each hook left unset gets a default here, so the rest of the class calls them without a
    // check. This has to come before the cards are built, because the audio card calls
    // microphoneAuthorized straight away. With that default the access button does not appear.
    if (!m_desktop.microphoneAuthorized)
        m_desktop.microphoneAuthorized = [] { return true; };
    if (!m_desktop.requestMicrophoneAccess)
        m_desktop.requestMicrophoneAccess = [] {};
    if (!m_desktop.defaultInputName)
        m_desktop.defaultInputName = [] {
            MediaModule *media = MediaModule::get();
            return media ? media->defaultAudioInputName() : QString();
        };
    if (!m_desktop.openUrl)
        m_desktop.openUrl = [](const QUrl &url) { QDesktopServices::openUrl(url); };
    if (!m_desktop.terminate)
        m_desktop.terminate = [] { AppMain::terminate(); };

    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Theme::bg());
    setPalette(pal);

    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    auto *header = new QHBoxLayout;
    header->setContentsMargins(20, 18, 20, 16);
    header->setSpacing(10);
    auto *title = new QLabel(QStringLiteral("settings"));
    title->setObjectName(QStringLiteral("settingsTitle"));
    QFont serif = pageFont(22, QFont::Normal);
    serif.setFamilies({QStringLiteral("DejaVu Serif"), QStringLiteral("serif")});
    serif.setStyleHint(QFont::Serif);
    title->setFont(serif);
    title->setStyleSheet(QStringLiteral("color: %1;").arg(rgba(Theme::paper())));
    header->addWidget(title);
    header->addStretch(1);
    root->addLayout(header);

    auto *scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The scroll area and its content are see-through, so the page colour set on the palette above
    // shows between the cards.
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(14, 0, 14, 14);
    column->setSpacing(10);
    // card() stores the new column layout through its second argument. The build calls below fill
    // these layouts, so they must come after these lines.
    column->addWidget(card(10, &m_accountColumn));
    column->addWidget(card(8, &m_audioColumn));
    QVBoxLayout *about = nullptr;
    column->addWidget(card(8, &about));
    column->addStretch(1);
    scroll->setWidget(content);
    root->addWidget(scroll, 1);

    buildAccountCard();
    buildAudioInputSection();

    about->addWidget(sectionLabel(QStringLiteral("ABOUT")));
    auto *nameRow = new QHBoxLayout;
    auto *name = new QLabel(QStringLiteral("Floop-Grip"));
    name->setFont(pageFont(12, QFont::Medium));
    name->setStyleSheet(QStringLiteral("color: %1;").arg(rgba(Theme::paper())));
    auto *version = new QLabel(QStringLiteral("v") + appVersion());
    version->setObjectName(QStringLiteral("versionLabel"));
    QFont mono = pageFont(10, QFont::Normal);
    mono.setFamilies({QStringLiteral("DejaVu Sans Mono"), QStringLiteral("monospace")});
    mono.setStyleHint(QFont::Monospace);
    version->setFont(mono);
    version->setStyleSheet(QStringLiteral("color: %1;").arg(rgba(Theme::silver())));
    nameRow->addWidget(name);
    nameRow->addStretch(1);
    nameRow->addWidget(version);
    about->addLayout(nameRow);
    const QUrl site = websiteRoot();
    auto *website = faceButton(site.host(), Theme::accentBlue(), 1.0, QStringLiteral("websiteButton"));
    connect(website, &QPushButton::clicked, this, [this] {
        // The address is worked out again on each click, not captured, so the click follows the
        // endpoint in force at that moment. Without a usable address the button does nothing.
        const QUrl root = websiteRoot();
        if (root.isValid())
            m_desktop.openUrl(root);
    });
    about->addWidget(website);
    auto *quit = faceButton(QStringLiteral("Quit Floop-Grip"), Theme::accentOrange(), 0.7, QStringLiteral("quitButton"));
    connect(quit, &QPushButton::clicked, this, [this] { m_desktop.terminate(); });
    about->addWidget(quit);

    if (m_account)
        connect(m_account, &FloopAccount::profileChanged, this, &SettingsView::buildAccountCard);
    if (m_recorder)
        connect(m_recorder, &AudioRecorder::changed, this, &SettingsView::recorderChanged);
}

QString SettingsView::appVersion()
{
    const QString version = QCoreApplication::applicationVersion();
    return version.isEmpty() ? QStringLiteral("?") : version;
}

// Reduces the configured web address to its front page. Scheme, host and port are kept; path,
// query, fragment and user info are left out because the result is put together from nothing. A
// base on port 8443 with the path /app/start gives the same host and port with the path /. An
// address without a host, or with a scheme other than http or https, gives an empty URL.
QUrl SettingsView::websiteRoot()
{
    const QUrl base(Endpoints::current().programWeb);
    if (!base.isValid() || base.host().isEmpty() || (base.scheme() != QLatin1String("https") && base.scheme() != QLatin1String("http")))
        return {};
    QUrl root;
    root.setScheme(base.scheme());
    root.setHost(base.host());
    root.setPort(base.port());
    root.setPath(QStringLiteral("/"));
    return root;
}

const QString SettingsView::noMicrophoneText = QStringLiteral("No microphone");

// The first device with the selected id gives the name. An id not in the list falls back to the
// fixed text: with devices 3 and 5 and selection 7 the result is "No device".
QString SettingsView::currentDeviceName(const QList<AudioInputDevice> &devices, AudioDeviceID selected)
{
    for (const AudioInputDevice &d : devices)
        if (d.id == selected)
            return d.name;
    return QStringLiteral("No device");
}

// Returns a card without a parent, so the caller must add it to a layout, which then gives it one.
// The column handed back belongs to the card and lives as long as it does.
QWidget *SettingsView::card(int spacing, QVBoxLayout **column)
{
    auto *c = new SettingsCard;
    auto *layout = new QVBoxLayout(c);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(spacing);
    *column = layout;
    return c;
}

QLabel *SettingsView::sectionLabel(const QString &text)
{
    auto *label = new QLabel(text);
    QFont f = pageFont(9, QFont::DemiBold);
    f.setLetterSpacing(QFont::AbsoluteSpacing, 1.8);
    label->setFont(f);
    label->setStyleSheet(QStringLiteral("color: %1;").arg(rgba(alpha(Theme::paper(), 0.4))));
    return label;
}

// Reads everything again without comparing. It is also the way to pick up a changed microphone
// permission, since recorderChanged looks only at the devices and the selection.
void SettingsView::rebuild()
{
    buildAccountCard();
    buildAudioInputSection();
}

void SettingsView::buildAccountCard()
{
    clearLayout(m_accountColumn);
    // The old label was just handed over for deletion, and without a profile no new one is made,
    // so the pointer must not keep its old value.
    m_avatar = nullptr;
    const std::optional<FloopProfile> profile = m_account ? m_account->profile() : std::nullopt;
    if (profile) {
        auto *row = new QHBoxLayout;
        row->setSpacing(10);
        m_avatar = new QLabel;
        m_avatar->setObjectName(QStringLiteral("avatar"));
        m_avatar->setFixedSize(38, 38);
        m_avatar->setStyleSheet(QStringLiteral("background: %1; border-radius: 19px;").arg(rgba(Theme::panel())));
        row->addWidget(m_avatar);
        auto *names = new QVBoxLayout;
        names->setSpacing(2);
        auto *full = new QLabel(profile->fullName);
        full->setObjectName(QStringLiteral("fullNameLabel"));
        // The names come from the account. Plain text stops the label from taking markup in them
        // for formatting.
        full->setTextFormat(Qt::PlainText);
        full->setFont(pageFont(13, QFont::Medium));
        full->setStyleSheet(QStringLiteral("color: %1;").arg(rgba(Theme::paper())));
        auto *handle = new QLabel(QStringLiteral("@") + profile->username);
        handle->setObjectName(QStringLiteral("usernameLabel"));
        handle->setTextFormat(Qt::PlainText);
        handle->setFont(pageFont(9, QFont::Normal));
        handle->setStyleSheet(QStringLiteral("color: %1;").arg(rgba(Theme::silver())));
        names->addWidget(full);
        names->addWidget(handle);
        row->addLayout(names);
        row->addStretch(1);
        m_accountColumn->addLayout(row);
        loadAvatar(profile->avatarURL);
    }
    auto *signOut = faceButton(QStringLiteral("Sign Out"), Theme::accentOrange(), 0.8, QStringLiteral("signOutButton"));
    connect(signOut, &QPushButton::clicked, this, [this] {
        if (m_onSignOut)
            m_onSignOut();
    });
    m_accountColumn->addWidget(signOut);
}

void SettingsView::loadAvatar(const QString &text)
{
    const QUrl url(text);
    // Only web addresses are fetched; anything else keeps the plain fill.
    if (!url.isValid() || (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http")))
        return;
    // The task is not awaited: it carries on by itself after this returns, which is why it gets a
    // guarded pointer and its own copy of the URL.
    fetchAvatar(QPointer<QLabel>(m_avatar), url, 38);
}

void SettingsView::recorderChanged()
{
    // The monitor publishes levels many times a second; only the device list and
    // the selection change this card.
    if (!m_recorder)
        return;
    // Compared with the snapshot that buildAudioInputSection took last. A level update leaves both
    // values equal and ends here; a selection going from 3 to 5 rebuilds the card.
    if (m_recorder->availableDevices() == m_shownDevices && m_recorder->selectedDeviceID() == m_shownSelection)
        return;
    buildAudioInputSection();
}

// Fills the card with one of three contents: the access button without permission, a device menu
// when the recorder lists devices, or else a fixed row naming the default input.
void SettingsView::buildAudioInputSection()
{
    clearLayout(m_audioColumn);
    m_audioColumn->addWidget(sectionLabel(QStringLiteral("AUDIO INPUT")));
    // The snapshot is taken before the early returns below, so recorderChanged has the right
    // values to compare with whichever content is shown.
    m_shownDevices = m_recorder ? m_recorder->availableDevices() : QList<AudioInputDevice>();
    m_shownSelection = m_recorder ? m_recorder->selectedDeviceID() : 0;

    if (!m_desktop.microphoneAuthorized()) {
        auto *grant = faceButton(QStringLiteral("Grant Microphone Access"), Theme::accentBlue(), 1.0,
                                 QStringLiteral("grantMicrophoneButton"));
        grant->setIcon(tinted(QStringLiteral("mic.slash"), Theme::accentBlue(), 10));
        grant->setIconSize(QSize(10, 10));
        connect(grant, &QPushButton::clicked, this, [this] { m_desktop.requestMicrophoneAccess(); });
        m_audioColumn->addWidget(grant);
        return;
    }

    const QString rowStyle = QStringLiteral("background: %1; border: 1px solid %2; border-radius: 8px;");
    if (!m_shownDevices.isEmpty()) {
        auto *button = new QToolButton;
        button->setObjectName(QStringLiteral("deviceMenuButton"));
        button->setPopupMode(QToolButton::InstantPopup);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        button->setCursor(Qt::PointingHandCursor);
        // The row style gets its two colours first, and the finished text then goes into the outer
        // template, so the two sets of placeholders do not mix.
        button->setStyleSheet(QStringLiteral("QToolButton { %1 padding: 0px; } QToolButton::menu-indicator { image: none; width: 0px; }")
                                  .arg(rowStyle.arg(rgba(alpha(Theme::paper(), 0.04)), rgba(alpha(Theme::paper(), 0.10)))));
        auto *row = new QHBoxLayout(button);
        row->setContentsMargins(10, 10, 10, 10);
        row->setSpacing(6);
        auto *mic = new QLabel;
        mic->setPixmap(tinted(QStringLiteral("mic.fill"), Theme::accentBlue(), 10).pixmap(10, 10));
        mic->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
        auto *name = new QLabel(currentDeviceName(m_shownDevices, m_shownSelection));
        name->setObjectName(QStringLiteral("deviceNameLabel"));
        name->setTextFormat(Qt::PlainText);
        name->setFont(pageFont(11, QFont::Normal));
        name->setStyleSheet(QStringLiteral("color: %1; background: transparent; border: none;").arg(rgba(Theme::paper())));
        auto *chevron = new QLabel;
        chevron->setPixmap(tinted(QStringLiteral("chevron.up.chevron.down"), alpha(Theme::paper(), 0.4), 8).pixmap(8, 8));
        chevron->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
        row->addWidget(mic);
        row->addWidget(name, 1);
        row->addWidget(chevron);
        // A tool button works out its size from its own text and icon, not from a layout placed in
        // it. The 20 is the top and bottom margin of the row, so a name 14 high gives a button at
        // least 34 high.
        button->setMinimumHeight(name->sizeHint().height() + 20);

        // setMenu does not take ownership. As a child of the button the menu is deleted with it at
        // the next rebuild.
        auto *menu = new QMenu(button);
        menu->setObjectName(QStringLiteral("deviceMenu"));
        for (const AudioInputDevice &device : m_shownDevices) {
            QAction *item = menu->addAction(device.name);
            if (device.id == m_shownSelection)
                item->setIcon(Symbols::icon(QStringLiteral("checkmark")));
            // The id is copied for the handler because device refers into m_shownDevices, which
            // the next rebuild replaces.
            const AudioDeviceID id = device.id;
            connect(item, &QAction::triggered, this, [this, id] {
                if (m_recorder)
                    m_recorder->selectDevice(id);
            });
        }
        button->setMenu(menu);
        m_audioColumn->addWidget(button);
        return;
    }

    auto *fixed = new QWidget;
    fixed->setObjectName(QStringLiteral("defaultDeviceRow"));
    fixed->setAttribute(Qt::WA_StyledBackground);
    // The style is tied to the object name so that the background and rounding apply to the row
    // and are not passed on to the labels in it.
    fixed->setStyleSheet(QStringLiteral("#defaultDeviceRow { background: %1; border-radius: 8px; }")
                             .arg(rgba(alpha(Theme::paper(), 0.04))));
    auto *row = new QHBoxLayout(fixed);
    row->setContentsMargins(10, 10, 10, 10);
    row->setSpacing(6);
    auto *mic = new QLabel;
    mic->setPixmap(tinted(QStringLiteral("mic.fill"), Theme::accentBlue(), 10).pixmap(10, 10));
    const QString defaultName = m_desktop.defaultInputName();
    // Said as it is: a machine without a microphone has no built-in one either.
    auto *name = new QLabel(defaultName.isEmpty() ? noMicrophoneText : defaultName);
    name->setObjectName(QStringLiteral("defaultDeviceLabel"));
    name->setTextFormat(Qt::PlainText);
    name->setFont(pageFont(11, QFont::Normal));
    name->setStyleSheet(QStringLiteral("color: %1;").arg(rgba(Theme::paper())));
    row->addWidget(mic);
    row->addWidget(name, 1);
    m_audioColumn->addWidget(fixed);
}
