/*
 * Builds the home screen with its floop entry, the Wishes and Public tabs and a pager of example
 * prompts, and keeps it in step with a state handed in from outside. Clicks and swipes do not
 * change the screen directly: they emit signals, and the view moves once setState brings the new
 * state. Both setState and the manager's change signal end in refresh, which reapplies the whole
 * look from the stored state. The widgets refresh touches are made in the constructor, so it must
 * run after them.
 */
#include "NimboHomeScreen.h"

#include "DekBox.h"
#include "DekButton.h"
#include "DekClampedText.h"
#include "DekLook.h"
#include "DekSymbol.h"
#include "NimboGlowEmoji.h"
#include "NimboGradientButton.h"
#include "NimboHubCards.h"
#include "NimboManager.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QWheelEvent>

namespace {
// Turns horizontal wheel swipes over the example pages into page changes.
class SwipePager : public QObject {
public:
    // The pages widget is the parent, so the filter is destroyed with it and its pointer to the
    // pages stays valid for its whole life.
    SwipePager(QStackedWidget *pages, std::function<void(int)> choose)
        : QObject(pages), m_pages(pages), m_choose(std::move(choose))
    {
    }
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() != QEvent::Wheel)
            return false;
        const QPoint delta = static_cast<QWheelEvent *>(event)->angleDelta();
        // Mostly vertical movement, and an exact tie, is passed on so that the surrounding view
        // can still scroll. Only a clearly horizontal swipe is kept.
        if (qAbs(delta.x()) <= qAbs(delta.y()))
            return false;
        // Trackpads send many small deltas, so they are summed until they reach 120, the value Qt
        // gives for one notch of a common wheel. Two events of -60 reach -120 and move one page
        // forward; +60 followed by -60 cancels out.
        m_accumulated += delta.x();
        if (qAbs(m_accumulated) >= 120) {
            const int step = m_accumulated < 0 ? 1 : -1;
            // The sum starts again from zero after each step, and what went beyond 120 is dropped.
            // One large delta of 300 therefore moves one page, not two.
            m_accumulated = 0;
            const int next = m_pages->currentIndex() + step;
            // There is no wrap-around: a swipe past the first or last page does nothing.
            if (next >= 0 && next < m_pages->count())
                m_choose(next);
        }
        // Horizontal movement is consumed even when no page changed, so it does not also scroll
        // something behind the pages.
        return true;
    }

private:
    QStackedWidget *m_pages;
    std::function<void(int)> m_choose;
    int m_accumulated = 0;
};
// The settings cards' palette is the hub's.
using T = NimboHubCards;

// An empty place in the screen's column when a card is not given.
QWidget *orEmpty(QWidget *card) { return card ? card : new QWidget; }
} // namespace

const QList<NimboHomeScreen::ExamplePrompt> &NimboHomeScreen::examplePrompts()
{
    // Built on the first call and shared afterwards. The order sets the page index, the dot index
    // and the number sent with exampleChosen, so all three follow a change to this list.
    static const QList<ExamplePrompt> prompts = {
        {QStringLiteral("\U0001F4DD"), QStringLiteral("Hey Nimbo, post to LinkedIn about what I'm building")},
        {QStringLiteral("\U0001F3A8"), QStringLiteral("Hey Nimbo, make me an ad for my new product")},
        {QStringLiteral("\U0001F310"), QStringLiteral("Hey Nimbo, build me an about page and deploy it")},
        {QStringLiteral("\U0001F354"), QStringLiteral("Hey Nimbo, order me lunch from Uber Eats")},
        {QStringLiteral("\U0001F4E7"), QStringLiteral("Hey Nimbo, draft an email to my team about tomorrow")},
    };
    return prompts;
}

NimboHomeScreen::NimboHomeScreen(NimboManager *manager, const Cards &cards, const State &state, QWidget *parent)
    : QWidget(parent), m_manager(manager), m_state(state)
{
    setObjectName(QStringLiteral("homeScreen"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(14, 0, 14, 16);
    column->setSpacing(14);

    auto *statusRow = new QHBoxLayout;
    statusRow->setContentsMargins(0, 0, 0, 0);
    // The stretch takes up the free width and pushes the status bar to the right edge.
    statusRow->addStretch(1);
    statusRow->addWidget(orEmpty(cards.statusBar), 0, Qt::AlignTop);
    column->addLayout(statusRow);
    column->addWidget(runOnFloopEntry());
    column->addWidget(tabBar());

    m_wishesTab = new QWidget;
    m_wishesTab->setObjectName(QStringLiteral("wishesTab"));
    auto *wishes = new QVBoxLayout(m_wishesTab);
    wishes->setContentsMargins(0, 0, 0, 0);
    wishes->setSpacing(14);
    m_examples = examplePromptsCard();
    wishes->addWidget(m_examples);
    wishes->addWidget(orEmpty(cards.wishes));
    column->addWidget(m_wishesTab);

    // Kept even when no feed card was given, because refresh toggles its visibility on every call.
    m_publicTab = orEmpty(cards.publicFeed);
    column->addWidget(m_publicTab);

    // Without a manager the screen still works from its state alone; it then shows the examples
    // and loads no public wishes.
    if (manager)
        connect(manager, &NimboManager::changed, this, &NimboHomeScreen::refresh);
    // Called last, since it uses the tab buttons, the pages and the dots made above. It gives them
    // their first colours and hides the tab that is not selected.
    refresh();
}

QWidget *NimboHomeScreen::runOnFloopEntry()
{
    auto *entry = new NimboGradientButton(DekLook::alpha(T::purple(), 0.10), DekLook::alpha(T::blue(), 0.06),
                                          DekLook::alpha(T::purple(), 0.15), 0.5, 16);
    entry->setObjectName(QStringLiteral("runOnFloopEntry"));
    QHBoxLayout *row = entry->row();
    row->setContentsMargins(16, 14, 16, 14);
    row->setSpacing(14);
    row->addWidget(new NimboGlowEmoji(28, 0.4, {{DekLook::alpha(T::purple(), 0.5), 8}, {DekLook::alpha(T::purple(), 0.25), 16}}),
                   0, Qt::AlignVCenter);
    auto *titles = new QVBoxLayout;
    titles->setContentsMargins(0, 0, 0, 0);
    titles->setSpacing(2);
    titles->addWidget(DekLook::label(QStringLiteral("Run Nimbo on a Floop"), DekLook::font(15, QFont::DemiBold), T::paper()));
    titles->addWidget(DekLook::label(QStringLiteral("Pick from your recent floops"), DekLook::font(11, QFont::Normal),
                                     DekLook::alpha(T::muted(), 0.5)));
    row->addLayout(titles);
    // Keeps the titles at their natural width on the left and the chevron at the right edge.
    row->addStretch(1);
    DekBox::Style circle;
    circle.shape = DekBox::Shape::circle;
    circle.fill = DekLook::alpha(T::paper(), 0.08);
    auto *chevron = new DekBox(circle);
    chevron->setFixedSize(32, 32);
    auto *chevronRow = new QHBoxLayout(chevron);
    chevronRow->setContentsMargins(0, 0, 0, 0);
    chevronRow->addWidget(new DekSymbol(QStringLiteral("chevron.right"), 11, DekLook::alpha(T::paper(), 0.4)), 0,
                          Qt::AlignCenter);
    row->addWidget(chevron, 0, Qt::AlignVCenter);
    // The entry only reports the click; what follows is up to whoever is connected to the signal.
    connect(entry, &QAbstractButton::clicked, this, &NimboHomeScreen::runOnFloopRequested);
    return entry;
}

QWidget *NimboHomeScreen::tabBar()
{
    DekBox::Style face;
    face.fill = DekLook::alpha(T::paper(), 0.04);
    face.radius = 10;
    auto *bar = new DekBox(face);
    bar->setObjectName(QStringLiteral("feedTabBar"));
    auto *row = new QHBoxLayout(bar);
    row->setContentsMargins(3, 3, 3, 3);
    row->setSpacing(0);
    // Equal stretch factors give both tabs the same share of the bar's width.
    row->addWidget(feedTabButton(QStringLiteral("Wishes"), FeedTab::wishes), 1);
    row->addWidget(feedTabButton(QStringLiteral("Public"), FeedTab::publicFeed), 1);
    return bar;
}

DekButton *NimboHomeScreen::feedTabButton(const QString &label, FeedTab tab)
{
    auto *button = new DekButton;
    button->setObjectName(tab == FeedTab::wishes ? QStringLiteral("wishesTabButton") : QStringLiteral("publicTabButton"));
    button->row()->setContentsMargins(0, 6, 0, 6);
    auto *text = new QLabel(label);
    // refresh finds the label by this name and uses it without a null test, so the two strings
    // must stay the same.
    text->setObjectName(QStringLiteral("tabLabel"));
    text->setAlignment(Qt::AlignCenter);
    button->row()->addWidget(text, 1);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(button, &QAbstractButton::clicked, this, [this, tab] { selectTab(tab); });
    // Pairs the button with its tab, so refresh can restyle it by comparing that tab with the
    // state.
    m_tabs.append({button, tab});
    return button;
}

void NimboHomeScreen::selectTab(FeedTab tab)
{
    // A slot connected to the signal below may destroy this screen. The guard is tested first
    // afterwards, so no member is read from a deleted object.
    QPointer<NimboHomeScreen> self(this);
    emit feedTabChosen(tab);
    // Only an empty list is loaded; the feed's own Refresh reloads a full one.
    if (self && tab == FeedTab::publicFeed && m_manager && m_manager->publicWishes().isEmpty())
        m_manager->fetchPublicWishes();
}

// Replaces the whole state and redraws from it. No signal is sent from here, so an owner can call
// it in answer to feedTabChosen or exampleChosen without starting a loop.
void NimboHomeScreen::setState(const State &state)
{
    m_state = state;
    refresh();
}

QWidget *NimboHomeScreen::examplePromptsCard()
{
    DekBox::Style face;
    face.fill = T::card();
    face.radius = 16;
    auto *card = new DekBox(face);
    card->setObjectName(QStringLiteral("examplePromptsCard"));
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(10, 10, 10, 10);
    column->setSpacing(8);
    column->addWidget(T::sectionLabel(QStringLiteral("TRY SAYING")));

    m_pages = new QStackedWidget;
    m_pages->setObjectName(QStringLiteral("examplePages"));
    // A fixed height keeps the card the same size whichever prompt is showing, so turning pages
    // does not shift what lies below.
    m_pages->setFixedHeight(100);
    const QList<ExamplePrompt> &prompts = examplePrompts();
    for (const ExamplePrompt &p : prompts) {
        auto *page = new QWidget;
        page->setObjectName(QStringLiteral("examplePage"));
        auto *col = new QVBoxLayout(page);
        col->setContentsMargins(12, 12, 12, 12);
        col->setSpacing(6);
        col->addWidget(DekLook::label(p.emoji, DekLook::font(20, QFont::Normal), T::paper()));
        auto *sentence = new DekClampedText(QStringLiteral("\"") + p.prompt + QStringLiteral("\""),
                                            DekLook::font(12, QFont::Medium, DekLook::Design::serif), T::paper(), 3);
        sentence->setObjectName(QStringLiteral("exampleSentence"));
        col->addWidget(sentence);
        col->addWidget(DekLook::label(QStringLiteral("Record a floop and say it!"), DekLook::font(9, QFont::Normal),
                                      T::muted()));
        col->addStretch(1);
        m_pages->addWidget(page);
    }
    // Swipes and dots share this one path. It emits the index without turning the page, which
    // happens in refresh when the state carries the new index.
    auto choose = [this](int i) { emit exampleChosen(i); };
    m_pages->installEventFilter(new SwipePager(m_pages, choose));
    column->addWidget(m_pages);

    auto *dots = new QHBoxLayout;
    dots->setContentsMargins(0, 0, 0, 0);
    dots->setSpacing(5);
    dots->addStretch(1);
    // One dot for each prompt, added in the same order as the pages, so a dot's position in m_dots
    // is also its page index. The index is captured by value because the loop variable is gone by
    // the time of a click.
    for (int i = 0; i < prompts.size(); ++i) {
        auto *dot = new DekButton;
        dot->setObjectName(QStringLiteral("exampleDot"));
        dot->setFixedSize(5, 5);
        connect(dot, &QAbstractButton::clicked, this, [choose, i] { choose(i); });
        dots->addWidget(dot);
        m_dots.append(dot);
    }
    dots->addStretch(1);
    column->addLayout(dots);
    return card;
}

// Safe to repeat: it derives everything from the stored state and the manager and adds no widgets.
// Anything set by hand on these widgets is overwritten by the next call.
void NimboHomeScreen::refresh()
{
    const State &s = m_state;
    for (const auto &[button, tab] : m_tabs) {
        const bool selected = s.feedTab == tab;
        auto *text = button->findChild<QLabel *>(QStringLiteral("tabLabel"));
        text->setFont(DekLook::font(11, selected ? QFont::DemiBold : QFont::Medium));
        DekLook::setTextColor(text, selected ? T::paper() : DekLook::alpha(T::muted(), 0.5));
        DekBox::Style face;
        face.radius = 8;
        face.fill = selected ? DekLook::alpha(T::purple(), 0.12) : QColor(Qt::transparent);
        button->setBoxStyle(face);
        // Records the selection on the button itself, where it can be read without looking at the
        // colours.
        button->setProperty("selected", selected);
    }
    const bool wishes = s.feedTab == FeedTab::wishes;
    m_wishesTab->setVisible(wishes);
    m_publicTab->setVisible(!wishes);
    NimboManager *m = m_manager;
    // The examples are for someone who has not sent anything yet: they show while the manager has
    // no dispatches, or when there is no manager, and go away with the first one.
    m_examples->setVisible(!m || m->allDispatches().isEmpty());

    // An index outside the pages leaves the current page as it is. With five prompts, 0 to 4 are
    // accepted and -1 or 5 is ignored.
    if (m_pages->currentIndex() != s.exampleIndex && s.exampleIndex >= 0 && s.exampleIndex < m_pages->count())
        m_pages->setCurrentIndex(s.exampleIndex);
    for (int i = 0; i < m_dots.size(); ++i) {
        DekBox::Style dot;
        dot.shape = DekBox::Shape::circle;
        // Compares with the state's index and not with the page on show, so an index out of range
        // leaves all dots dim.
        dot.fill = i == s.exampleIndex ? T::blue() : DekLook::alpha(T::paper(), 0.15);
        static_cast<DekButton *>(m_dots[i])->setBoxStyle(dot);
        m_dots[i]->setProperty("current", i == s.exampleIndex);
    }
}
