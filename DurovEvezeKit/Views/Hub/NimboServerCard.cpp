/*
 * Builds the settings page's server card once in the constructor; after that, updates change
 * texts, colours, visibility and enabled flags, and the health rows are the one part that is torn
 * down and built again. Data comes in through setState as a complete snapshot and clicks leave as
 * signals, so nothing here starts, stops or repairs a server itself. The constructor leaves the
 * state-dependent labels blank, so a first setState call has to follow before the card reads
 * properly. setState passes the rows to rebuildRows when they differ, then adjusts the FIX buttons
 * that rebuildRows collected.
 */
#include "NimboServerCard.h"

#include "DekBox.h"
#include "DekButton.h"
#include "DekClampedText.h"
#include "DekLook.h"
#include "DekSpinner.h"
#include "DekSymbol.h"
#include "NimboHubCards.h"
#include "NimboServerActions.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace {
using C = NimboHubCards;

// Tells setState whether the health rows on screen can stay. Order counts as well as content: the
// same two rows swapped compare as different. A field that rebuildRows begins to draw must be
// compared here too, or a change in it alone would leave the old row standing.
bool sameRows(const QList<NimboDiagnostics::Row> &a, const QList<NimboDiagnostics::Row> &b)
{
    // The sizes go first, as the loop uses one index for both lists.
    if (a.size() != b.size())
        return false;
    for (int i = 0; i < a.size(); ++i)
        if (a[i].name != b[i].name || a[i].ok != b[i].ok || a[i].detail != b[i].detail)
            return false;
    return true;
}

// The fixed size keeps a layout from stretching the circle. The box has no parent until the caller
// adds it to a layout.
QWidget *dot(int size, const QColor &color)
{
    auto *d = new DekBox({color, Qt::transparent, 0, 0, DekBox::Shape::circle});
    d->setFixedSize(size, size);
    return d;
}

// A full-width button whose centred face is [spinner] [symbol] text.
DekButton *wideButton(const QString &name, const DekBox::Style &style, QLabel *label)
{
    auto *b = new DekButton;
    b->setObjectName(name);
    b->setBoxStyle(style);
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    b->row()->setContentsMargins(0, 8, 0, 8);
    b->row()->setSpacing(5);
    // The label sits at index 1, between stretch 0 and stretch 2. Callers rely on this when they
    // insert a spinner at 1, which moves the label to 2; another item placed before the label here
    // would upset their positions.
    b->row()->addStretch(1);
    b->row()->addWidget(label);
    b->row()->addStretch(1);
    return b;
}
} // namespace

// The order of this list is the order of the option buttons, and setState pairs models()[i] with
// m_modelOptions[i]. The names also go out with modelChosen, so renaming an entry changes what the
// hub receives. The list is built on the first call and the reference stays valid from then on.
const QStringList &NimboServerCard::models()
{
    static const QStringList list = {QStringLiteral("sonnet"), QStringLiteral("haiku")};
    return list;
}

// Creates the parts from top to bottom in display order. A non-null tokenBanner is added to the
// column, which makes it a child of the card's frame, to be destroyed with it; null simply leaves
// its place out. The pointer is not kept, and neither this code nor setState changes the banner's
// visibility.
NimboServerCard::NimboServerCard(QWidget *tokenBanner, QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("serverCardFrame"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *frame = new DekBox({C::card(), Qt::transparent, 0, 16});
    outer->addWidget(frame);
    auto *column = new QVBoxLayout(frame);
    column->setContentsMargins(10, 10, 10, 10);
    column->setSpacing(10);

    // 1. Heading and version.
    auto *head = new QHBoxLayout;
    head->addWidget(C::sectionLabel(QStringLiteral("SERVER")));
    head->addStretch(1);
    m_version = DekLook::label(QString(), DekLook::font(7, QFont::Normal, DekLook::Design::monospaced),
                               DekLook::alpha(C::muted(), 0.4));
    m_version->setObjectName(QStringLiteral("serverVersion"));
    head->addWidget(m_version);
    column->addLayout(head);

    // 2. Model choice.
    auto *modelRow = new QHBoxLayout;
    modelRow->setSpacing(4);
    modelRow->addWidget(DekLook::label(QStringLiteral("Model"), DekLook::font(9, QFont::Normal), C::muted()));
    for (const QString &model : models()) {
        auto *option = new DekButton;
        option->setObjectName(QStringLiteral("modelOption_") + model);
        option->row()->setContentsMargins(10, 4, 10, 4);
        QString caption = model;
        // Just the caption is capitalised, "sonnet" becoming "Sonnet"; the signal and the object
        // name keep the raw name. Writing to character 0 needs a non-empty name, which both
        // entries of models() satisfy.
        caption[0] = caption[0].toUpper();
        auto *label = DekLook::label(caption, DekLook::font(9, QFont::Medium), C::muted());
        option->row()->addWidget(label);
        connect(option, &QAbstractButton::clicked, this, [this, model] { emit modelChosen(model); });
        modelRow->addWidget(option);
        // Button and label are kept as a pair because a selection changes both: the button's fill
        // and the label's weight and colour.
        m_modelOptions.append({option, label});
    }
    modelRow->addStretch(1);
    column->addLayout(modelRow);

    // 3. State, counters, start/stop and restart.
    auto *statusRow = new QHBoxLayout;
    auto *stateBlock = new QVBoxLayout;
    stateBlock->setSpacing(2);
    const QFont serif = DekLook::font(16, QFont::Normal, DekLook::Design::serif);
    m_stateWord = DekLook::label(QString(), serif, C::paper());
    m_stateWord->setObjectName(QStringLiteral("serverStateWord"));
    stateBlock->addWidget(m_stateWord);
    // Spinner and label share one widget, so setState can swap the whole line for the state word
    // with a single setVisible.
    m_actionRow = new QWidget;
    auto *actionLine = new QHBoxLayout(m_actionRow);
    actionLine->setContentsMargins(0, 0, 0, 0);
    actionLine->setSpacing(6);
    actionLine->addWidget(new DekSpinner(12, C::blue()));
    m_actionLabel = DekLook::label(QString(), serif, C::paper());
    m_actionLabel->setObjectName(QStringLiteral("serverCardActionLabel"));
    actionLine->addWidget(m_actionLabel);
    stateBlock->addWidget(m_actionRow);
    m_counters = DekLook::label(QString(), DekLook::font(10, QFont::Normal), C::muted());
    m_counters->setObjectName(QStringLiteral("serverCounters"));
    stateBlock->addWidget(m_counters);
    statusRow->addLayout(stateBlock);
    statusRow->addStretch(1);
    // Start/stop and restart sit in one host that is hidden while a labelled action runs, so
    // neither can be clicked from this card in the meantime.
    m_controls = new QWidget;
    auto *controls = new QHBoxLayout(m_controls);
    controls->setContentsMargins(0, 0, 0, 0);
    controls->setSpacing(6);
    m_startStop = new DekButton;
    m_startStop->setObjectName(QStringLiteral("startStopButton"));
    m_startStop->row()->setContentsMargins(12, 7, 12, 7);
    m_startStopLabel = DekLook::label(QString(), DekLook::font(9, QFont::DemiBold, DekLook::Design::standard, 1.6),
                                      C::blue());
    m_startStop->row()->addWidget(m_startStopLabel);
    connect(m_startStop, &QAbstractButton::clicked, this, &NimboServerCard::startStopRequested);
    controls->addWidget(m_startStop);
    m_restart = new DekButton;
    m_restart->setObjectName(QStringLiteral("restartButton"));
    m_restart->setFixedSize(28, 28);
    m_restart->setBoxStyle({DekLook::alpha(C::paper(), 0.05), DekLook::alpha(C::paper(), 0.1), 1, 0,
                            DekBox::Shape::circle});
    m_restart->row()->addWidget(new DekSymbol(QStringLiteral("arrow.clockwise"), 10, C::muted()), 0, Qt::AlignCenter);
    m_restart->setToolTip(QStringLiteral("Restart \u2014 sync files and restart server"));
    connect(m_restart, &QAbstractButton::clicked, this, &NimboServerCard::restartRequested);
    controls->addWidget(m_restart);
    statusRow->addWidget(m_controls);
    column->addLayout(statusRow);

    // 4. The hub's token-expired banner.
    if (tokenBanner)
        column->addWidget(tokenBanner);

    // 5. Diagnostics.
    m_diagnosticsLabel = DekLook::label(QString(), DekLook::font(8, QFont::DemiBold, DekLook::Design::standard, 1.2),
                                        C::muted());
    m_diagnostics = new DekButton;
    m_diagnostics->setObjectName(QStringLiteral("runDiagnosticsButton"));
    m_diagnostics->row()->addWidget(m_diagnosticsLabel);
    connect(m_diagnostics, &QAbstractButton::clicked, this, &NimboServerCard::diagnosticsRequested);
    column->addWidget(m_diagnostics, 0, Qt::AlignLeft);

    // 6. Rows, fix error, reinstall everything, agent test and outcome.
    m_group = new QWidget;
    m_group->setObjectName(QStringLiteral("diagnosticsGroup"));
    auto *group = new QVBoxLayout(m_group);
    group->setContentsMargins(0, 0, 0, 0);
    group->setSpacing(6);
    // The rows get a host of their own, so rebuildRows can empty and refill m_rows without
    // disturbing the fixed widgets below them. It is also where the walk up the parents in
    // rebuildRows begins.
    auto *rowsHost = new QWidget;
    m_rows = new QVBoxLayout(rowsHost);
    m_rows->setContentsMargins(0, 0, 0, 0);
    m_rows->setSpacing(6);
    group->addWidget(rowsHost);

    m_fixErrorBox = new DekBox({DekLook::alpha(C::orange(), 0.08), Qt::transparent, 0, 6});
    m_fixErrorBox->setObjectName(QStringLiteral("fixError"));
    auto *errorLine = new QHBoxLayout(m_fixErrorBox);
    errorLine->setContentsMargins(8, 8, 8, 8);
    m_fixError = DekLook::label(QString(), DekLook::font(9, QFont::Normal), C::orange());
    m_fixError->setWordWrap(true);
    m_fixError->setObjectName(QStringLiteral("fixErrorText"));
    errorLine->addWidget(m_fixError, 1);
    group->addWidget(m_fixErrorBox);

    const QFont wideFont = DekLook::font(9, QFont::DemiBold, DekLook::Design::standard, 1.2);
    m_reinstallLabel = DekLook::label(QString(), wideFont, Qt::white);
    m_reinstallAll = wideButton(QStringLiteral("reinstallEverythingButton"),
                                {DekLook::alpha(C::purple(), 0.5), Qt::transparent, 0, 8}, m_reinstallLabel);
    m_reinstallSpinner = new DekSpinner(10, Qt::white);
    // Index 1 is just after the leading stretch, so the order becomes stretch, spinner, label,
    // stretch.
    m_reinstallAll->row()->insertWidget(1, m_reinstallSpinner);
    connect(m_reinstallAll, &QAbstractButton::clicked, this, &NimboServerCard::reinstallAllRequested);
    group->addWidget(m_reinstallAll);

    m_testLabel = DekLook::label(QString(), wideFont, C::purple());
    m_test = wideButton(QStringLiteral("testNimboButton"),
                        {DekLook::alpha(C::purple(), 0.05), DekLook::alpha(C::purple(), 0.15), 0.5, 8}, m_testLabel);
    m_testSpinner = new DekSpinner(10, C::purple());
    m_testSymbol = new DekSymbol(QStringLiteral("bolt.fill"), 8, C::purple());
    m_test->row()->insertWidget(1, m_testSpinner);
    // The symbol takes index 2, behind the spinner and ahead of the label. setState shows one of
    // the two at a time, so the label has a single mark in front of it.
    m_test->row()->insertWidget(2, m_testSymbol);
    connect(m_test, &QAbstractButton::clicked, this, &NimboServerCard::testRequested);
    group->addWidget(m_test);

    m_outcome = new QWidget;
    m_outcome->setObjectName(QStringLiteral("testOutcome"));
    auto *outcome = new QHBoxLayout(m_outcome);
    outcome->setContentsMargins(0, 0, 0, 0);
    outcome->setSpacing(6);
    m_outcomeSymbol = new DekSymbol(QStringLiteral("checkmark.circle.fill"), 10, C::green());
    outcome->addWidget(m_outcomeSymbol, 0, Qt::AlignTop);
    m_outcomeText = new DekClampedText(QString(), DekLook::font(9, QFont::Normal), C::paper(), 3);
    m_outcomeText->setObjectName(QStringLiteral("testOutcomeText"));
    outcome->addWidget(m_outcomeText, 1);
    group->addWidget(m_outcome);
    column->addWidget(m_group);
}

// Applies a complete snapshot: nothing is merged with an earlier call, so a field the caller
// leaves at its default resets that part of the card. Calling it again with equal rows and repairs
// keeps the existing row widgets.
void NimboServerCard::setState(const State &state)
{
    const NimboDiagnostics::Results &s = state.diagnostics;
    const NimboServerStatus &status = state.status;
    const bool running = status.isRunning();

    // An empty version would give a bare "v" here, which is not seen because the next line hides
    // the label.
    m_version->setText(QStringLiteral("v") + state.version);
    m_version->setVisible(!state.version.isEmpty());

    const QString &selected = state.selectedModel;
    // Selection is an exact, case-sensitive match on the raw name: "haiku" lights the second
    // button, while an empty or unlisted name leaves both muted.
    for (int i = 0; i < m_modelOptions.size(); ++i) {
        const bool on = models()[i] == selected;
        auto [button, label] = m_modelOptions[i];
        label->setFont(DekLook::font(9, on ? QFont::Bold : QFont::Medium));
        DekLook::setTextColor(label, on ? QColor(Qt::white) : C::muted());
        button->setBoxStyle({on ? DekLook::alpha(C::blue(), 0.5) : DekLook::alpha(C::paper(), 0.04), Qt::transparent,
                             0, 6});
    }

    // A labelled action outranks the status: while it runs, the state word and the controls give
    // way to the spinner line, whatever the status says. The word is still set underneath, so it
    // is current when the action ends.
    const bool busy = state.serverAction.has_value();
    switch (status.kind()) {
    case NimboServerStatus::Case::running:
        m_stateWord->setText(QStringLiteral("Running"));
        break;
    case NimboServerStatus::Case::unknown:
        m_stateWord->setText(QStringLiteral("Checking..."));
        break;
    case NimboServerStatus::Case::stopped:
        m_stateWord->setText(QStringLiteral("Stopped"));
        break;
    }
    m_stateWord->setVisible(!busy);
    m_actionRow->setVisible(busy);
    if (busy)
        m_actionLabel->setText(NimboServerActions::serverActionLabel(*state.serverAction));
    m_counters->setVisible(running);
    // The numbers are read for a running server alone; otherwise the hidden label keeps its old
    // text. With 12 done and 2 active dispatches it reads "12 wishes fulfilled · 2 active".
    if (running)
        m_counters->setText(QString::number(status.stats().done) + QStringLiteral(" wishes fulfilled \u00B7 ")
                            + QString::number(status.activeDispatches()) + QStringLiteral(" active"));

    m_controls->setVisible(!busy);
    // One base colour feeds the text, the fill and the border, so the three change together.
    const QColor base = running ? C::orange() : C::blue();
    m_startStopLabel->setText(running ? QStringLiteral("STOP")
                              : status.kind() == NimboServerStatus::Case::unknown ? QStringLiteral("STARTING...")
                                                                                  : QStringLiteral("START"));
    DekLook::setTextColor(m_startStopLabel, base);
    m_startStop->setBoxStyle({DekLook::alpha(base, 0.1), DekLook::alpha(base, 0.3), 1, 0, DekBox::Shape::capsule});
    // Restart also depends on m_controls being visible, so it appears for a running server with no
    // labelled action under way.
    m_restart->setVisible(running);

    // The button doubles as the progress display, and disabling it keeps a second check from being
    // requested here while one is running.
    m_diagnosticsLabel->setText(s.healthCheckRunning ? QStringLiteral("CHECKING...") : QStringLiteral("RUN DIAGNOSTICS"));
    m_diagnostics->setEnabled(!s.healthCheckRunning);

    const bool hasRows = !s.healthResults.isEmpty();
    m_group->setVisible(hasRows);
    // Unchanged rows and repairs skip the rebuild, so an update of, say, the counters does not
    // replace widgets the user may be pointing at. m_rowsShown forces the first pass, when an
    // empty result would otherwise equal the still empty m_shownRows.
    if (!m_rowsShown || !sameRows(s.healthResults, m_shownRows) || state.repairable != m_shownRepairable)
        rebuildRows(s.healthResults, state.repairable);
    // Runs after the possible rebuild, because new buttons start out enabled and reading FIX. A
    // set fixingItem disables the buttons of all rows, but FIXING... appears just where the name
    // matches, so during a repair of "all" the rows with other names keep FIX.
    for (const FixRow &row : m_fixRows) {
        row.label->setText(s.fixingItem == row.name ? QStringLiteral("FIXING...") : QStringLiteral("FIX"));
        row.button->setEnabled(!s.fixingItem);
    }
    m_fixErrorBox->setVisible(s.fixError.has_value());
    m_fixError->setText(s.fixError.value_or(QString()));

    // Rows that read ok, failed, failed count to 2 and bring up the full reinstall. A single
    // failure leaves it hidden, and the row's own FIX button, if it has one, is then the repair on
    // offer.
    int failing = 0;
    for (const auto &row : s.healthResults)
        failing += row.ok ? 0 : 1;
    m_reinstallAll->setVisible(failing >= 2);
    // A reinstall started from an earlier hub still shows in this one.
    const bool reinstalling = s.fixingItem == QLatin1String("all") || state.installingServer;
    m_reinstallSpinner->setVisible(reinstalling);
    m_reinstallLabel->setText(reinstalling ? QStringLiteral("REINSTALLING...") : QStringLiteral("REINSTALL EVERYTHING"));
    // Disabled in more cases than the spinner shows: repairing one row puts that row's name in
    // fixingItem, which keeps the REINSTALL EVERYTHING caption but blocks the click, so the two
    // repairs are not requested together.
    m_reinstallAll->setEnabled(!s.fixingItem && !state.installingServer);

    m_testSpinner->setVisible(s.testRunning);
    m_testSymbol->setVisible(!s.testRunning);
    m_testLabel->setText(s.testRunning ? QStringLiteral("TESTING...") : QStringLiteral("TEST NIMBO"));
    m_test->setEnabled(!s.testRunning);

    m_outcome->setVisible(s.testResult.has_value());
    // testResult may be absent, so it is read inside this check alone; without one the hidden line
    // keeps what it last showed.
    if (s.testResult) {
        const bool ok = s.testResult->ok;
        m_outcomeSymbol->setSymbol(ok ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("xmark.circle.fill"),
                                   ok ? C::green() : C::orange());
        m_outcomeText->setText(s.testResult->message);
        m_outcomeText->setColor(ok ? C::paper() : C::orange());
    }
}

// Replaces the health rows together with the m_fixRows entries that point into them. The FIX
// buttons are left in their initial look; setState brings them up to date right after this call.
void NimboServerCard::rebuildRows(const QList<NimboDiagnostics::Row> &rows, const QStringList &repairable)
{
    // takeAt hands the layout item over to the caller, so the item is deleted here, apart from its
    // widget. Taking index 0 again and again works because the remaining items move up, and null
    // ends the loop.
    while (QLayoutItem *item = m_rows->takeAt(0)) {
        C::discard(item->widget());
        delete item;
    }
    // The entries point at buttons of the rows just discarded, so they must be gone before
    // setState loops over the list again.
    m_fixRows.clear();
    for (const auto &r : rows) {
        auto *row = new QWidget;
        row->setObjectName(QStringLiteral("healthRow_") + r.name);
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(6);
        line->addWidget(dot(6, r.ok ? C::green() : C::orange()));
        line->addWidget(DekLook::label(r.name, DekLook::font(9, QFont::Medium), C::paper()));
        line->addStretch(1);
        auto *detail = new DekClampedText(r.detail, DekLook::font(8, QFont::Normal), r.ok ? C::muted() : C::orange(), 1);
        detail->setObjectName(QStringLiteral("healthDetail"));
        line->addWidget(detail, 0, Qt::AlignVCenter);
        // A FIX button needs both a failure and a name listed in repairable; a failing row outside
        // that list shows its detail alone.
        if (!r.ok && repairable.contains(r.name)) {
            auto *fix = new DekButton;
            fix->setObjectName(QStringLiteral("fixButton_") + r.name);
            fix->setBoxStyle({DekLook::alpha(C::purple(), 0.6), Qt::transparent, 0, 0, DekBox::Shape::capsule});
            fix->row()->setContentsMargins(8, 3, 8, 3);
            auto *label = DekLook::label(QStringLiteral("FIX"), DekLook::font(7, QFont::Bold, DekLook::Design::standard, 1),
                                         Qt::white);
            fix->row()->addWidget(label);
            // r refers into the caller's list, which need not outlive this call, so the click
            // handler captures its own copy of the name.
            const QString name = r.name;
            connect(fix, &QAbstractButton::clicked, this, [this, name] { emit fixRequested(name); });
            line->addWidget(fix);
            m_fixRows.append({r.name, fix, label});
        }
        m_rows->addWidget(row);
        // A new widget counts as hidden and layouts give hidden widgets no room, so the row is
        // shown before the sizes are worked out again below.
        row->show();
        // Polished now, so the hints the layouts read are the ones it is drawn with.
        for (QWidget *w : row->findChildren<QWidget *>())
            w->ensurePolished();
        row->ensurePolished();
    }
    // The group grows with its rows: every layout above learns the new height.
    for (QWidget *w = m_rows->parentWidget(); w; w = w->parentWidget()) {
        // The walk goes on past the card to the topmost parent, so it also reaches layouts this
        // class does not own. A parent without a layout still gets updateGeometry.
        if (w->layout())
            w->layout()->invalidate();
        w->updateGeometry();
    }
    // Recorded once the rows stand: setState compares the next snapshot with these copies to
    // decide whether to come back here.
    m_shownRows = rows;
    m_shownRepairable = repairable;
    m_rowsShown = true;
}
