/*
 * Lets the user search for people, say how they know them and gather them in a circle. Typing
 * passes through setQuery() and a delay timer to runSearch(); a press on a result opens the
 * relationship sheet, and confirming there leads to runConfirm(), which sends the requests and
 * then updates m_addedPeople. Methods change the state first and then emit stateChanged, upon
 * which refresh() brings page and sheet up to date. Chips and result rows are not part of
 * refresh() and must be rebuilt when their data changes. The coroutines hold a QPointer, as the
 * page may be gone when a reply arrives.
 */
#include "CloseFriendsStep.h"

#include "AvatarView.h"
#include "EditorialField.h"
#include "Eyebrow.h"
#include "FloopAccount.h"
#include "FriendsRoutes.h"
#include "OnboardingStyle.h"
#include "PrimaryButton.h"
#include "Relationship.h"
#include "RelationshipSheet.h"
#include "Text.h"
#include "Theme.h"

#include <algorithm>
#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace {
using S = OnboardingStyle;

// Five thin capsules, lit from the left, one per person added.
class CapsuleProgress : public QWidget {
public:
    explicit CapsuleProgress(QWidget *parent) : QWidget(parent) { setFixedHeight(3); }
    void setCount(int count)
    {
        m_count = count;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        const int n = CloseFriendsStep::circleGoal;
        const qreal gap = 6;
        // The gaps are taken off before the width is shared out: five capsules in 324 pixels are
        // (324 - 24) / 5 = 60 wide and start at 0, 66, 132, 198 and 264.
        const qreal w = (width() - gap * (n - 1)) / n;
        for (int i = 0; i < n; ++i) {
            // A count above the goal lights all capsules and needs no limit of its own.
            p.setBrush(i < m_count ? Theme::accentBlue() : S::alpha(Theme::paper(), 0.10));
            p.drawRoundedRect(QRectF(i * (w + gap), 0, w, height()), 1.5, 1.5);
        }
    }

private:
    int m_count = 0;
};

// One added person: avatar, first name and relationship icons in a blue capsule.
class FriendChip : public QWidget {
public:
    // The person's data is read once, here, so a change to it shows only after rebuildChips() has
    // made a new chip.
    FriendChip(const AddedPerson &person, QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("chip_") + person.id);
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(8, 5, 8, 5);
        row->setSpacing(5);
        auto *avatar = new AvatarView(18, 1.1, this);
        avatar->load(person.avatarURL);
        row->addWidget(avatar);
        auto *name = S::label(person.chipName(), S::font(9, QFont::Medium), Theme::paper(), this);
        name->setObjectName(QStringLiteral("chipName"));
        row->addWidget(name);
        auto *icons = S::label(Relationship::icons(person.relationships), S::emojiFont(8), Theme::paper(), this);
        icons->setObjectName(QStringLiteral("chipIcons"));
        row->addWidget(icons);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath capsule;
        // Half the pen's width of 0.5, so the outline is not cut off at the widget's edge.
        const QRectF r = QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25);
        capsule.addRoundedRect(r, r.height() / 2, r.height() / 2);
        p.fillPath(capsule, S::alpha(Theme::accentBlue(), 0.10));
        p.setPen(QPen(S::alpha(Theme::accentBlue(), 0.30), 0.5));
        p.drawPath(capsule);
    }
};

// A name on one line that gives way to the badge beside it: cut with "…" when
// the row is narrower than the name, so the list never grows wider than its
// viewport (where the scroll bar would cut the badge's right end).
class ElidedName : public QLabel {
public:
    ElidedName(const QString &text, const QFont &font, const QColor &colour, QWidget *parent)
        : QLabel(parent), m_full(text)
    {
        setTextFormat(Qt::PlainText);
        setFont(font);
        S::setLabelColour(this, colour);
        // Ignored makes the layout disregard the text's own width; together with the zero minimum
        // width below, this lets the name shrink as far as the row demands.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setText(text);
    }
    QString fullText() const { return m_full; }
    QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QLabel::resizeEvent(event);
        // Cut from the full name each time, never from the text on show, so the letters come back
        // when the row grows wider.
        const QString shown = fontMetrics().elidedText(m_full, Qt::ElideRight, width());
        // Setting a text asks for a new layout, so an unchanged one is left alone during resizing.
        if (shown != text())
            setText(shown);
    }

private:
    QString m_full;
};

// One search result; tinted and marked EDIT once the person is added.
class UserResultRow : public QAbstractButton {
public:
    // Whether the person is added is fixed when the row is made; the row has to be made anew to
    // change from ADD to EDIT.
    UserResultRow(const FloopUserResult &user, bool added, QWidget *parent) : QAbstractButton(parent), m_added(added)
    {
        setObjectName(QStringLiteral("result_") + user.id);
        setCursor(Qt::PointingHandCursor);
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(8, 8, 8, 8);
        row->setSpacing(10);
        auto *avatar = new AvatarView(30, 1.1, this);
        avatar->load(user.avatarURL);
        row->addWidget(avatar);
        auto *names = new QVBoxLayout;
        names->setSpacing(1);
        auto *title = new ElidedName(user.fullName.isEmpty() ? user.username : user.fullName,
                                     S::font(11, QFont::Medium), Theme::paper(), this);
        title->setObjectName(QStringLiteral("title"));
        names->addWidget(title);
        names->addWidget(new ElidedName(QStringLiteral("@") + user.username, S::font(9), S::alpha(Theme::paper(), 0.4), this));
        row->addLayout(names, 1);
        QLabel *badge;
        if (added) {
            badge = S::label(QStringLiteral("EDIT"), S::font(8, QFont::Bold, S::Design::standard, 1), Theme::accentBlue(), this);
        } else {
            badge = S::label(QStringLiteral("ADD"), S::font(9, QFont::Bold, S::Design::standard, 1.2), Theme::bg(), this);
            badge->setContentsMargins(10, 5, 10, 5);
            badge->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border-radius: 10px; }")
                                     .arg(Theme::bg().name(), Theme::paper().name()));
        }
        badge->setObjectName(QStringLiteral("badge"));
        row->addWidget(badge);
        // Mouse events pass through the labels to the button beneath, so the whole row can be
        // pressed.
        for (QLabel *l : findChildren<QLabel *>())
            l->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    // rebuildResults() adds up these heights before the rows have been shown.
    QSize sizeHint() const override { return layout()->sizeHint(); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath box;
        box.addRoundedRect(QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25), 8, 8);
        p.fillPath(box, m_added ? S::alpha(Theme::accentBlue(), 0.04) : S::alpha(Theme::paper(), 0.03));
        p.setPen(QPen(S::alpha(Theme::paper(), 0.06), 0.5));
        p.drawPath(box);
    }

private:
    bool m_added;
};

QScrollArea *clearScrollArea(QWidget *parent)
{
    auto *scroll = new QScrollArea(parent);
    S::clearScroll(scroll);
    return scroll;
}
} // namespace

CloseFriendsStep::CloseFriendsStep(FloopAccount &account, std::function<void()> next, QWidget *parent)
    : QWidget(parent), onNext(std::move(next)), m_account(account)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->addWidget(new Eyebrow(QStringLiteral("Step 03 \u2014 Your Circle"), this));
    auto *heading = S::label(QStringLiteral("Build Your\nFloop Fam"), S::font(28, QFont::Normal, S::Design::serif),
                             Theme::paper(), this);
    heading->setObjectName(QStringLiteral("heading"));
    column->addWidget(heading);
    column->addWidget(S::label(QStringLiteral("Add at least 5 close friends, coworkers, or collaborators. You can select "
                                              "multiple ways you know someone."),
                               S::font(11), Theme::muted(), this, true));

    m_addedBlock = new QWidget(this);
    auto *added = new QVBoxLayout(m_addedBlock);
    added->setContentsMargins(0, 0, 0, 0);
    added->setSpacing(10);
    auto *chipsScroll = clearScrollArea(m_addedBlock);
    chipsScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    chipsScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    chipsScroll->setFixedHeight(30);
    auto *chips = new QWidget(chipsScroll);
    chips->setObjectName(QStringLiteral("chips"));
    m_chipsLayout = new QHBoxLayout(chips);
    m_chipsLayout->setContentsMargins(0, 0, 0, 0);
    m_chipsLayout->setSpacing(6);
    chipsScroll->setWidget(chips);
    chips->setAutoFillBackground(false);
    added->addWidget(chipsScroll);
    m_progress = new CapsuleProgress(m_addedBlock);
    m_progress->setObjectName(QStringLiteral("progress"));
    added->addWidget(m_progress);
    m_count = S::label(QString(), S::font(9, QFont::Normal, S::Design::monospaced, 1.8), S::alpha(Theme::paper(), 0.45),
                       m_addedBlock);
    m_count->setObjectName(QStringLiteral("count"));
    added->addWidget(m_count);
    column->addWidget(m_addedBlock);

    m_searchField = new EditorialField(QStringLiteral("SEARCH FLOOP USERS"), QStringLiteral("username or name"), false,
                                       nullptr, {}, this);
    m_searchField->setObjectName(QStringLiteral("searchField"));
    column->addWidget(m_searchField);

    auto *resultsScroll = m_resultsScroll = clearScrollArea(this);
    resultsScroll->setObjectName(QStringLiteral("results"));
    resultsScroll->setMaximumHeight(maxResultsHeight);
    resultsScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_resultsList = new QWidget(resultsScroll);
    m_resultsLayout = new QVBoxLayout(m_resultsList);
    m_resultsLayout->setContentsMargins(0, 0, 0, 0);
    m_resultsLayout->setSpacing(4);
    resultsScroll->setWidget(m_resultsList);
    // The scroll area paints the list's ground by default; the backdrop shows through.
    m_resultsList->setAutoFillBackground(false);
    column->addWidget(resultsScroll);

    auto *actions = new QVBoxLayout;
    actions->setSpacing(8);
    // The handler does not look at the count: the goal is shown as progress but does not hold the
    // user back.
    m_continue = new PrimaryButton(QStringLiteral("Continue"), false, [this] {
        if (onNext)
            onNext();
    }, this);
    m_continue->setObjectName(QStringLiteral("continueButton"));
    actions->addWidget(m_continue);
    m_skip = S::textButton(QStringLiteral("skip for now"), S::font(10), S::alpha(Theme::paper(), 0.3), this);
    m_skip->setObjectName(QStringLiteral("skipButton"));
    connect(m_skip, &QPushButton::clicked, this, [this] {
        if (onNext)
            onNext();
    });
    actions->addWidget(m_skip, 0, Qt::AlignHCenter);
    column->addLayout(actions);

    // Fires once after the last keystroke, since setQuery() starts the wait again at each one.
    m_searchTimer.setSingleShot(true);
    m_searchTimer.setInterval(searchDelayMs);
    // Generation and text are read when the timer fires, so they belong together and are the
    // newest.
    connect(&m_searchTimer, &QTimer::timeout, this, [this] { runSearch(m_searchGeneration, m_query); });
    connect(m_searchField, &EditorialField::textEdited, this, &CloseFriendsStep::setQuery);
    // From here on, emitting stateChanged is enough to update the page; methods do not call
    // refresh() themselves.
    connect(this, &CloseFriendsStep::stateChanged, this, &CloseFriendsStep::refresh);
    // Nothing is announced while the page is being built, so its empty state is set up by hand.
    rebuildChips();
    rebuildResults();
    refresh();
}

CloseFriendsStep::~CloseFriendsStep()
{
    // The sheet lives over the whole window, outside this step's children.
    delete m_sheet;
}

// --- page ---------------------------------------------------------------------

void CloseFriendsStep::refresh()
{
    const int n = int(m_addedPeople.size());
    m_addedBlock->setVisible(n > 0);
    // The constructor always puts a CapsuleProgress in m_progress, which is what makes this cast
    // valid.
    static_cast<CapsuleProgress *>(m_progress)->setCount(n);
    m_count->setText(QStringLiteral("ADDED %1 OF %2").arg(n).arg(circleGoal));
    m_continue->setTitle(n == 0 ? QStringLiteral("Continue")
                                : QStringLiteral("Continue \u00B7 %1 added").arg(n));
    m_skip->setVisible(n == 0);
    // Relies on setText() not raising textEdited, which would lead through setQuery() and
    // stateChanged back to this line.
    m_searchField->setText(m_query);

    // Made at the first press on a result, when the page is already in its window, so window() is
    // the one to cover. Later presses show the same sheet again.
    if (m_showRelationshipPicker && !m_sheet) {
        m_sheet = new RelationshipSheet(*this, window());
        m_sheet->setGeometry(window()->rect());
        m_sheet->show();
        m_sheet->raise();
    }
    // Closing only hides the sheet. While hidden it is not refreshed, so it catches up with the
    // state when it is next shown.
    if (m_sheet) {
        m_sheet->setVisible(m_showRelationshipPicker);
        if (m_showRelationshipPicker)
            m_sheet->refresh();
    }
}

void CloseFriendsStep::rebuildChips()
{
    // takeAt() hands over the layout item but not its widget, so both are deleted. The stretch at
    // the end has no widget, and deleting null does nothing.
    while (QLayoutItem *item = m_chipsLayout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const AddedPerson &person : m_addedPeople)
        m_chipsLayout->addWidget(new FriendChip(person, m_chipsLayout->parentWidget()));
    m_chipsLayout->addStretch(1);
}

// Rows are made anew from m_results and m_addedPeople, so this must run after a change to either
// one.
void CloseFriendsStep::rebuildResults()
{
    while (QLayoutItem *item = m_resultsLayout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    int rowsHeight = 0;
    for (const FloopUserResult &user : m_results) {
        auto *row = new UserResultRow(user, isAdded(user.id), m_resultsList);
        // The row's handler holds its own copy of the user and does not depend on m_results
        // staying as it is.
        connect(row, &QAbstractButton::clicked, this, [this, user] { pressResult(user); });
        m_resultsLayout->addWidget(row);
        // Spacing counts between rows only: three rows of 46 with a spacing of 4 give 46 + 50 + 50
        // = 146.
        rowsHeight += (rowsHeight > 0 ? m_resultsLayout->spacing() : 0) + row->sizeHint().height();
    }
    m_resultsLayout->addStretch(1);
    // The area would keep the size hint of the list it first held (empty), and
    // the new rows are not shown yet: it asks for their height, up to its cap,
    // beyond which it scrolls.
    m_resultsScroll->setMinimumHeight(std::min(maxResultsHeight, rowsHeight));
}

// People are matched by ID alone, as names may be shared or change.
bool CloseFriendsStep::isAdded(const QString &userId) const
{
    return std::any_of(m_addedPeople.cbegin(), m_addedPeople.cend(), [&](const AddedPerson &p) { return p.id == userId; });
}

// Each edit makes earlier searches out of date and starts the delay again. The old results stay on
// the page until the new search answers.
void CloseFriendsStep::setQuery(const QString &query)
{
    m_query = query;
    // A newer text supersedes the pending search and any search still running.
    ++m_searchGeneration;
    // Starting a timer that is already running sets its delay back to the full length.
    m_searchTimer.start();
    emit stateChanged();
}

// The text is taken by value, because m_query may change while the search is under way.
QCoro::Task<> CloseFriendsStep::runSearch(quint64 generation, QString text)
{
    QPointer<CloseFriendsStep> self(this);
    FloopAccount &account = m_account;
    const QList<FloopUserResult> found = co_await account.searchUsers(text);
    // Replies may arrive out of order. If "ab" was sent as generation 2 and the user has since
    // typed "abc", making it 3, the reply for "ab" is dropped even when it comes last.
    if (!self || generation != self->m_searchGeneration)
        co_return;
    self->m_results = found;
    self->rebuildResults();
    emit self->stateChanged();
}

// --- sheet --------------------------------------------------------------------

bool CloseFriendsStep::needsOrg() const { return Relationship::needsOrganisation(m_selectedRelationships); }

QString CloseFriendsStep::selectedDisplayName() const
{
    if (!m_selectedUser)
        return QStringLiteral("@");
    return m_selectedUser->fullName.isEmpty() ? QStringLiteral("@") + m_selectedUser->username : m_selectedUser->fullName;
}

// The sheet opens blank for someone already added too: relationships are chosen afresh, and
// confirming replaces the earlier ones.
void CloseFriendsStep::pressResult(const FloopUserResult &user)
{
    m_selectedUser = user;
    m_selectedRelationships.clear();
    m_companyQuery.clear();
    m_showRelationshipPicker = true;
    emit stateChanged();
}

// The choices are left as they were; the next pressResult() clears relationships and company text
// before the sheet is shown again.
void CloseFriendsStep::closeSheet()
{
    m_showRelationshipPicker = false;
    emit stateChanged();
}

void CloseFriendsStep::toggleRelationship(const QString &id)
{
    // remove() tells whether the ID was in the set. If it was, this press has taken it out; if
    // not, it is put in.
    if (!m_selectedRelationships.remove(id))
        m_selectedRelationships.insert(id);
    emit stateChanged();
}

// The typed text is announced before the lookup, so the sheet shows it without waiting for the
// network.
void CloseFriendsStep::setCompanyQuery(const QString &text)
{
    m_companyQuery = text;
    emit stateChanged();
    searchCompanies();
}

void CloseFriendsStep::searchCompanies()
{
    const QString trimmed = Text::trimSpacesAndTabs(m_companyQuery);
    // Counted in characters as the user sees them, so a letter with a combining accent is one. " a
    // " trims to a single character and clears the suggestions; "ab" is looked up.
    if (Text::graphemeCount(trimmed) < 2) {
        m_companyResults.clear();
        emit stateChanged();
        return;
    }
    // One choice decides the kind for the whole lookup: with "investor" among the relationships
    // funds are searched, even if others are chosen too.
    const QString type = m_selectedRelationships.contains(QStringLiteral("investor")) ? QStringLiteral("fund")
                                                                                      : QStringLiteral("company");
    runCompanyLookup(trimmed, type);
}

// A failed lookup changes nothing, so the suggestions already on show remain.
QCoro::Task<> CloseFriendsStep::runCompanyLookup(QString text, QString type)
{
    QPointer<CloseFriendsStep> self(this);
    const auto found = co_await FriendsRoutes::searchCompanies(text, type);
    if (!self || !found)
        co_return;
    self->m_companyResults = *found;
    emit self->stateChanged();
}

// Without a chosen person, at least one relationship and an access token nothing is sent, and the
// sheet stays open as it is.
void CloseFriendsStep::confirmAdd()
{
    if (!m_selectedUser || m_selectedRelationships.isEmpty())
        return;
    const QString token = m_account.accessToken();
    if (token.isEmpty())
        return;
    runConfirm(*m_selectedUser, token);
}

QCoro::Task<> CloseFriendsStep::runConfirm(FloopUserResult user, QString token)
{
    // What was confirmed is taken now: the requests run to their end even when the
    // user leaves the step meanwhile; only the step's own display needs it alive.
    QPointer<CloseFriendsStep> self(this);
    // The members may change during the waits below, for instance when another result is pressed,
    // so the requests and the new entry both work from these copies.
    const QSet<QString> chosen = m_selectedRelationships;
    const QStringList relationships = Relationship::ordered(chosen);
    const QString companyQuery = m_companyQuery;
    const QString username = m_account.username();
    QCoro::Task<bool> following = m_account.followUser(user.id);
    co_await following;
    // One request per relationship, each sent after the one before it has been answered. Two
    // relationships thus make three requests in a row, the follow included.
    for (const QString &relationship : relationships) {
        QCoro::Task<void> adding = FriendsRoutes::addFriend(token, user.id, relationship, username, companyQuery);
        co_await adding;
    }
    if (!self)
        co_return;
    std::optional<QString> company;
    // An empty text is stored as no company at all, not as a company with an empty name.
    if (!companyQuery.isEmpty())
        company = companyQuery;
    // Looked up only after the waits, because the list may have changed in the meantime and an
    // iterator taken earlier could be invalid.
    auto existing = std::find_if(self->m_addedPeople.begin(), self->m_addedPeople.end(),
                                 [&](const AddedPerson &p) { return p.id == user.id; });
    // An edit changes the entry in place, so the person keeps their position and is neither listed
    // nor counted twice.
    if (existing != self->m_addedPeople.end()) {
        existing->relationships = chosen;
        existing->company = company;
    } else {
        AddedPerson person;
        person.id = user.id;
        person.name = user.fullName;
        person.username = user.username;
        person.avatarURL = user.avatarURL;
        person.relationships = chosen;
        person.company = company;
        self->m_addedPeople.append(person);
    }
    // Clears the sheet's state before the signal, since refresh() reads this flag to hide the
    // sheet.
    self->m_showRelationshipPicker = false;
    self->m_selectedRelationships.clear();
    self->m_companyQuery.clear();
    self->m_companyResults.clear();
    // Both lists depend on m_addedPeople: the chips for their icons, the rows for their badge. The
    // signal then updates the count and the button's title.
    self->rebuildChips();
    self->rebuildResults();
    emit self->stateChanged();
}
