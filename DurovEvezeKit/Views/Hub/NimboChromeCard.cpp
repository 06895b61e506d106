/*
 * Builds the browser and logins card once in the constructor and afterwards only adjusts it to the
 * latest State. setState stores a new state and calls refresh, which shows or hides the prepared
 * parts and rebuilds the service rows only when the service list has changed. Clicks are passed on
 * as signals; the card starts no download, opens no browser and changes no state itself, so its
 * owner must act and then call setState. The static table at the top supplies the emoji and
 * description for each known icon key.
 */
#include "NimboChromeCard.h"

#include "DekBox.h"
#include "DekButton.h"
#include "DekLook.h"
#include "DekSpinner.h"
#include "DekSymbol.h"
#include "NimboHubCards.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QShowEvent>
#include <QVBoxLayout>

namespace {
using C = NimboHubCards;

// Plain pointers suffice because the entries point to string literals, which live as long as the
// program.
struct ServiceInfo {
    const char *icon;
    const char *emoji;
    const char *description;
};

// Searched from the top with the first match winning, so an icon key must be unique. A web service
// and its command-line tool have separate entries, such as "github" and "cli-github". The texts
// are read back as UTF-8.
const ServiceInfo kServices[] = {
    {"instagram", "\U0001F4F8", "Post photos, stories, and reels"},
    {"linkedin", "\U0001F4BC", "Post updates, send DMs, connect"},
    {"google", "\U0001F4E7", "Send emails, search, calendar"},
    {"github", "\U0001F419", "Create repos, push code, PRs"},
    {"stripe", "\U0001F4B3", "Create payment links, invoices"},
    {"twitter", "\U0001F426", "Post tweets, send DMs"},
    {"ubereats", "\U0001F354", "Order food and delivery"},
    {"vercel", "\u25B2", "Deploy websites and apps"},
    {"opentable", "\U0001F37D\uFE0F", "Make restaurant reservations"},
    {"airbnb", "\U0001F3E0", "Book stays and experiences"},
    {"notion", "\U0001F4DD", "Create docs and databases"},
    {"resy", "\U0001F377", "Book restaurant reservations"},
    {"marto", "\U0001F3EA", "Sell anything"},
    {"cli-github", "\u2328\uFE0F", "gh \u2014 repos, PRs, issues"},
    {"cli-vercel", "\u25B2", "vercel \u2014 deploy, domains"},
    {"cli-wrangler", "\u26C5", "wrangler \u2014 Workers, R2, Pages"},
    {"cli-stripe", "\U0001F4B3", "stripe \u2014 payments, webhooks"},
    {"cli-claude", "\U0001F916", "claude \u2014 AI agent subprocess"},
};

// The match is exact and case-sensitive: "github" is found, "GitHub" is not. Callers must handle
// the null result for an unknown key.
const ServiceInfo *lookup(const QString &icon)
{
    for (const ServiceInfo &s : kServices)
        if (icon == QLatin1String(s.icon))
            return &s;
    return nullptr;
}

// The result is in fact a DekBox, which the constructor relies on when it casts the install dot
// back.
QWidget *dot(int size, const QColor &color)
{
    auto *d = new DekBox({color, Qt::transparent, 0, 0, DekBox::Shape::circle});
    d->setFixedSize(size, size);
    return d;
}

// The button is made without a parent; the layout it is added to gives it one and with that an
// owner.
DekButton *textButton(const QString &name, const QString &text, const QFont &font, const QColor &color)
{
    auto *b = new DekButton;
    b->setObjectName(name);
    b->row()->addWidget(DekLook::label(text, font, color));
    return b;
}

// Returns the whole section and hands out through `rows` the inner layout for its entries. The
// heading sits in the outer column, so emptying the inner layout leaves it in place.
QWidget *section(QWidget *heading, QVBoxLayout **rows)
{
    auto *w = new QWidget;
    auto *column = new QVBoxLayout(w);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->addWidget(heading);
    auto *list = new QVBoxLayout;
    list->setSpacing(6);
    column->addLayout(list);
    *rows = list;
    return w;
}

void clear(QVBoxLayout *layout)
{
    // takeAt passes the item to the caller, and deleting a widget's item does not delete the
    // widget. Both therefore have to be disposed of, the widget first while the item can still
    // name it.
    while (QLayoutItem *item = layout->takeAt(0)) {
        C::discard(item->widget());
        delete item;
    }
}
} // namespace

QString NimboChromeCard::serviceEmoji(const QString &icon)
{
    const ServiceInfo *s = lookup(icon);
    // An icon key missing from the table gets the globe symbol, so a newly reported service still
    // has a picture.
    return QString::fromUtf8(s ? s->emoji : "\U0001F310");
}

QString NimboChromeCard::serviceDescription(const QString &icon)
{
    const ServiceInfo *s = lookup(icon);
    // An unknown key gives a null string, which serviceRow shows as an empty description line.
    return s ? QString::fromUtf8(s->description) : QString();
}

// Creates the parts for every state, installed or not, and leaves the choice between them to
// refresh. The order in which parts join the column is their order on screen.
NimboChromeCard::NimboChromeCard(const State &state, QWidget *parent) : QWidget(parent), m_state(state)
{
    setObjectName(QStringLiteral("chromeCardFrame"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *frame = new DekBox({C::card(), Qt::transparent, 0, 16});
    outer->addWidget(frame);
    auto *column = new QVBoxLayout(frame);
    column->setContentsMargins(10, 10, 10, 10);
    column->setSpacing(10);

    // Migration warning.
    m_migration = new QWidget;
    m_migration->setObjectName(QStringLiteral("migrationWarning"));
    auto *warning = new QVBoxLayout(m_migration);
    warning->setContentsMargins(0, 0, 0, 0);
    warning->setSpacing(10);
    auto *warnLine = new QHBoxLayout;
    warnLine->setSpacing(6);
    warnLine->addWidget(new DekSymbol(QStringLiteral("exclamationmark.triangle.fill"), 10, C::orange()), 0, Qt::AlignTop);
    auto *warnText = DekLook::label(QStringLiteral("Using Chrome \u2014 switch to Chromium to avoid profile conflicts"),
                                    DekLook::font(9, QFont::Normal), C::orange());
    // Wrapping lets the sentence take several lines instead of forcing the card to its full width.
    warnText->setWordWrap(true);
    warnLine->addWidget(warnText, 1);
    warning->addLayout(warnLine);
    auto *switchButton = new DekButton;
    switchButton->setObjectName(QStringLiteral("switchToChromiumButton"));
    switchButton->setBoxStyle({C::blue(), Qt::transparent, 0, 8});
    switchButton->row()->setContentsMargins(0, 8, 0, 8);
    // The equal stretches before and after the label keep it centred at any button width.
    switchButton->row()->addStretch(1);
    switchButton->row()->addWidget(
        DekLook::label(QStringLiteral("Switch to Chromium"), DekLook::font(10, QFont::Medium), Qt::white));
    switchButton->row()->addStretch(1);
    // Signal connected to signal: the click is forwarded as it is, and the owner decides what
    // happens.
    connect(switchButton, &QAbstractButton::clicked, this, &NimboChromeCard::switchToChromiumRequested);
    warning->addWidget(switchButton);
    column->addWidget(m_migration);

    column->addWidget(C::sectionLabel(QStringLiteral("NIMBO BROWSER")));

    auto *status = new QHBoxLayout;
    status->setSpacing(6);
    // Kept as a DekBox because refresh recolours it through setBoxStyle. The orange here lasts
    // only until the first refresh.
    m_installDot = static_cast<DekBox *>(dot(6, C::orange()));
    status->addWidget(m_installDot);
    // Created empty; refresh writes the text, so the wording for both cases stands in one place.
    m_installText = DekLook::label(QString(), DekLook::font(11, QFont::Normal), C::paper());
    m_installText->setObjectName(QStringLiteral("chromiumStatus"));
    status->addWidget(m_installText);
    status->addStretch(1);
    column->addLayout(status);

    // Not installed: install button and note.
    m_installForm = new QWidget;
    auto *form = new QVBoxLayout(m_installForm);
    form->setContentsMargins(0, 0, 0, 0);
    form->setSpacing(10);
    m_install = new DekButton;
    m_install->setObjectName(QStringLiteral("installChromiumButton"));
    m_install->setBoxStyle({C::blue(), Qt::transparent, 0, 8});
    m_install->row()->setContentsMargins(0, 8, 0, 8);
    m_install->row()->setSpacing(5);
    m_install->row()->addStretch(1);
    // The spinner lives inside the button next to the label, so a running download is shown where
    // it was started.
    m_installSpinner = new DekSpinner(10, Qt::white);
    m_install->row()->addWidget(m_installSpinner);
    m_installLabel = DekLook::label(QString(), DekLook::font(9, QFont::DemiBold, DekLook::Design::standard, 1.2),
                                    Qt::white);
    m_install->row()->addWidget(m_installLabel);
    m_install->row()->addStretch(1);
    connect(m_install, &QAbstractButton::clicked, this, &NimboChromeCard::installChromiumRequested);
    form->addWidget(m_install);
    auto *note = DekLook::label(
        QStringLiteral("Nimbo uses its own Chromium browser so it doesn't interfere with your Chrome profiles."),
        DekLook::font(8, QFont::Normal), DekLook::alpha(C::muted(), 0.5));
    note->setObjectName(QStringLiteral("chromiumNote"));
    note->setWordWrap(true);
    form->addWidget(note);
    column->addWidget(m_installForm);

    // Installed: open, reset, refresh.
    m_controls = new QWidget;
    m_controls->setObjectName(QStringLiteral("browserControls"));
    auto *controls = new QHBoxLayout(m_controls);
    controls->setContentsMargins(0, 0, 0, 0);
    controls->setSpacing(12);
    auto *open = textButton(QStringLiteral("openBrowserButton"), QStringLiteral("OPEN BROWSER"),
                            DekLook::font(9, QFont::DemiBold, DekLook::Design::standard, 1.6), C::blue());
    auto *reset = textButton(QStringLiteral("resetBrowserButton"), QStringLiteral("RESET"),
                             DekLook::font(8, QFont::DemiBold, DekLook::Design::standard, 1.2), C::orange());
    auto *refreshButton = textButton(QStringLiteral("refreshLoginsButton"), QStringLiteral("REFRESH"),
                               DekLook::font(8, QFont::DemiBold, DekLook::Design::standard, 1.2), C::muted());
    connect(open, &QAbstractButton::clicked, this, &NimboChromeCard::openBrowserRequested);
    connect(reset, &QAbstractButton::clicked, this, &NimboChromeCard::resetBrowserRequested);
    connect(refreshButton, &QAbstractButton::clicked, this, &NimboChromeCard::refreshLoginsRequested);
    controls->addWidget(open);
    controls->addWidget(reset);
    controls->addWidget(refreshButton);
    // Takes up the spare width so the three buttons stay together on the left.
    controls->addStretch(1);
    column->addWidget(m_controls);

    m_loading = new QWidget;
    m_loading->setObjectName(QStringLiteral("loadingServices"));
    auto *loading = new QHBoxLayout(m_loading);
    loading->setContentsMargins(0, 0, 0, 0);
    loading->setSpacing(6);
    loading->addWidget(new DekSpinner(11, C::muted()));
    loading->addWidget(
        DekLook::label(QStringLiteral("Loading connected services..."), DekLook::font(9, QFont::Normal), C::muted()));
    loading->addStretch(1);
    column->addWidget(m_loading);

    // section sets m_browserRows through its second argument; rebuildLists needs that layout, so
    // both sections must exist before the first refresh.
    m_browserSection = section(C::sectionLabel(QStringLiteral("BROWSER SESSIONS")), &m_browserRows);
    m_browserSection->setObjectName(QStringLiteral("browserSessions"));
    column->addWidget(m_browserSection);
    m_cliSection = section(C::sectionLabel(QStringLiteral("CLI TOOLS")), &m_cliRows);
    m_cliSection->setObjectName(QStringLiteral("cliTools"));
    column->addWidget(m_cliSection);

    // Has to come last, because refresh uses the widgets created above without checking them for
    // null.
    refresh();
}

// Replaces the state as a whole. A caller that wants to change one flag must pass the other values
// along too, or they fall back to their defaults.
void NimboChromeCard::setState(const State &state)
{
    m_state = state;
    refresh();
}

void NimboChromeCard::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, for example when a minimized window is
    // restored. Leaving them out limits the signal to shows made by the application itself.
    if (!event->spontaneous())
        emit appeared();
}

// Derives everything visible from m_state, so it can be called repeatedly with the same result.
void NimboChromeCard::refresh()
{
    const bool exists = m_state.chromiumInstalled;
    m_migration->setVisible(m_state.needsChromiumMigration);
    m_installDot->setBoxStyle({exists ? C::green() : C::orange(), Qt::transparent, 0, 0, DekBox::Shape::circle});
    m_installText->setText(exists ? QStringLiteral("Chromium installed") : QStringLiteral("Not installed"));
    m_installForm->setVisible(!exists);
    m_controls->setVisible(exists);
    const bool installing = m_state.installingChromium;
    // Disabled while a download runs, so a second click cannot request another one.
    m_install->setEnabled(!installing);
    m_installSpinner->setVisible(installing);
    m_installLabel->setText(installing ? QStringLiteral("DOWNLOADING...") : QStringLiteral("INSTALL CHROMIUM"));

    const QList<NimboManager::ServiceStatus> &statuses = m_state.services;
    // Only shown while there is nothing to list yet. When logins are checked again with rows
    // present, the old rows stay and no loading line appears.
    m_loading->setVisible(m_state.checkingLogins && statuses.isEmpty());
    // Skipping equal lists keeps the row widgets alive when, say, only installingChromium changes.
    // The flag covers the first call: an empty list equals the empty m_shown, yet the rebuild must
    // still run to hide both headings.
    if (!m_listsBuilt || statuses != m_shown)
        rebuildLists(statuses);
}

// Throws away all rows and makes new ones in the order of the list. An entry that is neither
// "browser" nor "cli" gets no row, but is still remembered in m_shown and so counts in the next
// comparison.
void NimboChromeCard::rebuildLists(const QList<NimboManager::ServiceStatus> &statuses)
{
    clear(m_browserRows);
    clear(m_cliRows);
    bool browser = false;
    bool cli = false;
    for (const auto &svc : statuses) {
        if (svc.type == QLatin1String("browser")) {
            m_browserRows->addWidget(serviceRow(svc, true));
            browser = true;
        } else if (svc.type == QLatin1String("cli")) {
            m_cliRows->addWidget(serviceRow(svc, false));
            cli = true;
        }
    }
    // Hides the heading together with its list when no entry of that type came up.
    m_browserSection->setVisible(browser);
    m_cliSection->setVisible(cli);
    m_shown = statuses;
    m_listsBuilt = true;
}

// Browser rows are buttons that ask for the login page; command-line rows are plain widgets with
// the same content. Both paths end in a horizontal layout, so the code after the branch need not
// tell them apart.
QWidget *NimboChromeCard::serviceRow(const NimboManager::ServiceStatus &svc, bool tappable)
{
    QWidget *row = nullptr;
    QHBoxLayout *line = nullptr;
    if (tappable) {
        auto *button = new DekButton;
        // Copied so that the click handler owns its text; `svc` is only a reference into a list
        // that a later setState replaces.
        const QString url = svc.loginUrl;
        connect(button, &QAbstractButton::clicked, this, [this, url] { emit loginPageRequested(url); });
        row = button;
        line = button->row();
    } else {
        row = new QWidget;
        line = new QHBoxLayout(row);
    }
    // Includes the service name, which tells the rows apart when looked up by object name.
    row->setObjectName(QStringLiteral("service_") + svc.name);
    line->setContentsMargins(0, 3, 0, 3);
    line->setSpacing(8);
    auto *emoji = DekLook::label(serviceEmoji(svc.icon), DekLook::font(14, QFont::Normal), C::paper());
    emoji->setFixedWidth(20);
    emoji->setAlignment(Qt::AlignCenter);
    line->addWidget(emoji);
    auto *titles = new QVBoxLayout;
    titles->setSpacing(1);
    auto *top = new QHBoxLayout;
    top->setSpacing(5);
    // Signed-out services are dimmed to 40 percent opacity, in addition to the orange dot at the
    // end of the row.
    auto *name = DekLook::label(svc.name, DekLook::font(10, QFont::Medium),
                                svc.loggedIn ? C::paper() : DekLook::alpha(C::paper(), 0.4));
    name->setObjectName(QStringLiteral("serviceName"));
    top->addWidget(name);
    // The name may be absent or present but empty; in both cases no label is made, which also
    // avoids a stray gap after the service name.
    if (svc.username && !svc.username->isEmpty()) {
        auto *user = DekLook::label(*svc.username, DekLook::font(9, QFont::Normal), C::muted());
        user->setObjectName(QStringLiteral("serviceUser"));
        top->addWidget(user);
    }
    top->addStretch(1);
    titles->addLayout(top);
    auto *description = DekLook::label(serviceDescription(svc.icon), DekLook::font(8, QFont::Normal),
                                       DekLook::alpha(C::muted(), 0.6));
    description->setObjectName(QStringLiteral("serviceDescription"));
    titles->addWidget(description);
    // The stretch gives the titles all spare width and so pushes the status dot to the right edge.
    line->addLayout(titles, 1);
    auto *state = dot(6, svc.loggedIn ? C::green() : C::orange());
    state->setObjectName(QStringLiteral("serviceDot"));
    line->addWidget(state);
    row->show();
    return row;
}
