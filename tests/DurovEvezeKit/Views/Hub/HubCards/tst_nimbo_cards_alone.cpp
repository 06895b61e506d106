// The server, tools and Telegram setup cards on their own: what a state shows
// and which request a tap sends, with no hub behind them.
#include "DekButton.h"
#include "NimboServerCard.h"
#include "NimboTelegramSetupFlow.h"
#include "NimboToolsCard.h"

#include <QLabel>
#include <QLineEdit>
#include <QMetaMethod>
#include <QSignalSpy>
#include <QTest>
#include <memory>
#include <vector>

namespace {
// Every signal the card's own class declares, as "name(arguments)" per emission
// since the last take, so a tap that sends the wrong request or a second one shows.
class Emissions {
public:
    // Build it once the card is on screen and has its state, as the tests below do, so that
    // signals from setting up are not counted as answers to a tap.
    explicit Emissions(QObject *card)
    {
        const QMetaObject *meta = card->metaObject();
        // methodOffset() is the first index of the card's own class, while methodCount() also
        // counts the inherited methods. Starting at the offset leaves out signals of the base
        // classes, such as destroyed or windowTitleChanged, which would otherwise mix with the
        // requests.
        for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
            const QMetaMethod m = meta->method(i);
            if (m.methodType() == QMetaMethod::Signal)
                m_spies.push_back({QString::fromLatin1(m.name()), std::make_unique<QSignalSpy>(card, m)});
        }
    }
    // The result is grouped by signal in the order the class declares them, not by the time of
    // emission. Clearing the spies makes the next call report just what came after this one, so a
    // test can check tap after tap with one object.
    QStringList take()
    {
        QStringList out;
        for (auto &[name, spy] : m_spies) {
            for (const QList<QVariant> &args : std::as_const(*spy)) {
                QStringList values;
                // Arguments are joined as text: modelChosen with the one argument haiku reads
                // "modelChosen(haiku)", and a signal without arguments reads "restartRequested()".
                // A type that QVariant cannot turn into a string would show up as empty text.
                for (const QVariant &v : args)
                    values << v.toString();
                out << name + QLatin1Char('(') + values.join(QLatin1Char(',')) + QLatin1Char(')');
            }
            spy->clear();
        }
        return out;
    }

private:
    // QSignalSpy is a QObject and cannot be copied or moved, so the vector holds pointers that
    // stay valid when it grows.
    std::vector<std::pair<QString, std::unique_ptr<QSignalSpy>>> m_spies;
};

QWidget *child(QWidget *card, const QString &name)
{
    auto *w = card->findChild<QWidget *>(name);
    // The warning names the missing child, because the QVERIFY in click() can say no more than
    // that its pointer was null.
    if (!w)
        qWarning("no child %s", qPrintable(name));
    return w;
}

bool shows(QWidget *card, const QString &name)
{
    // Looks the child up without child()'s warning, since an absent part is an ordinary answer
    // here. isVisibleTo() also turns false when a parent between the child and the card is hidden.
    QWidget *w = card->findChild<QWidget *>(name);
    return w && w->isVisibleTo(card);
}

// The visible texts inside a widget, in layout order.
QStringList labels(QWidget *card, const QString &name)
{
    QStringList out;
    if (QWidget *w = child(card, name))
        for (auto *l : w->findChildren<QLabel *>())
            if (l->isVisibleTo(w) && !l->text().isEmpty())
                out << l->text();
    return out;
}

// QVERIFY leaves just this helper, not the test that called it. The failure is recorded, but the
// caller runs on to its next comparison. The card must be on screen, or isVisible() fails.
void click(QWidget *w)
{
    QVERIFY(w);
    QVERIFY(w->isVisible());
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
}

NimboDiagnostics::Row row(const QString &name, bool ok) { return {name, ok, QStringLiteral("detail")}; }
} // namespace

class TestNimboCardsAlone : public QObject {
    Q_OBJECT
private slots:
    void toolsCard();
    void serverCardTaps_data();
    void serverCardTaps();
    void serverCardRepairs();
    void telegramFlow();
};

void TestNimboCardsAlone::toolsCard()
{
    NimboToolsCard card;
    card.resize(400, 300);
    card.show();
    QVERIFY(QTest::qWaitForWindowExposed(&card));
    Emissions emitted(&card);
    // Object name of each button and the action it must hand over. The nine buttons share one
    // signal, actionRequested, and differ in its argument alone.
    const QList<QPair<QString, QString>> taps = {
        {QStringLiteral("tool_View Logs"), QStringLiteral("viewLogs")},
        {QStringLiteral("tool_Clear Logs"), QStringLiteral("clearLogs")},
        {QStringLiteral("tool_Full Debug"), QStringLiteral("fullDebug")},
        {QStringLiteral("tool_Export"), QStringLiteral("exportDebug")},
        {QStringLiteral("tool_Files"), QStringLiteral("files")},
        {QStringLiteral("tool_App Folder"), QStringLiteral("appFolder")},
        {QStringLiteral("tool_Server"), QStringLiteral("serverFolder")},
        {QStringLiteral("reinstallButton"), QStringLiteral("reinstall")},
        {QStringLiteral("uninstallButton"), QStringLiteral("uninstall")},
    };
    for (const auto &[button, action] : taps) {
        click(child(&card, button));
        QCOMPARE(emitted.take(), QStringList{QStringLiteral("actionRequested(%1)").arg(action)});
    }

    // {reinstalling, repair under way} -> the reinstall button's text and whether it takes a tap.
    struct Case {
        NimboToolsCard::State state;
        QString text;
        bool enabled;
    };
    // The middle case is a repair started elsewhere: the button is disabled but keeps its normal
    // text. The text changes when the reinstall itself runs.
    const QList<Case> cases = {{{false, false}, QStringLiteral("Cleanse & Reinstall"), true},
                               {{false, true}, QStringLiteral("Cleanse & Reinstall"), false},
                               {{true, true}, QStringLiteral("Reinstalling..."), false}};
    for (const Case &c : cases) {
        card.setState(c.state);
        QCOMPARE(labels(&card, QStringLiteral("reinstallButton")), QStringList{c.text});
        QCOMPARE(child(&card, QStringLiteral("reinstallButton"))->isEnabled(), c.enabled);
    }
    // The loop ended in the reinstalling state, so this tap meets a disabled button. The empty
    // result also covers the three setState() calls before it, which must not emit a request.
    QTest::mouseClick(child(&card, QStringLiteral("reinstallButton")), Qt::LeftButton);
    QCOMPARE(emitted.take(), QStringList());
}

void TestNimboCardsAlone::serverCardTaps_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("request");
    QTest::newRow("model") << "modelOption_haiku" << "modelChosen(haiku)";
    // The state in serverCardTaps() already has sonnet selected, so this row checks that a tap on
    // the highlighted option is still reported.
    QTest::newRow("selected model again") << "modelOption_sonnet" << "modelChosen(sonnet)";
    QTest::newRow("stop") << "startStopButton" << "startStopRequested()";
    QTest::newRow("restart") << "restartButton" << "restartRequested()";
    QTest::newRow("diagnostics") << "runDiagnosticsButton" << "diagnosticsRequested()";
    QTest::newRow("fix") << "fixButton_Auth Token" << "fixRequested(Auth Token)";
    QTest::newRow("reinstall everything") << "reinstallEverythingButton" << "reinstallAllRequested()";
    QTest::newRow("agent test") << "testNimboButton" << "testRequested()";
}

void TestNimboCardsAlone::serverCardTaps()
{
    QFETCH(QString, button);
    QFETCH(QString, request);
    NimboServerCard card(nullptr);
    NimboServerCard::State s;
    s.status = NimboServerStatus::running(2, {});
    s.selectedModel = QStringLiteral("sonnet");
    // Two failing rows bring up the button to reinstall everything, while a FIX button needs its
    // row in repairable as well. Here that holds for Auth Token alone.
    s.diagnostics.healthResults = {row(QStringLiteral("Node.js"), false), row(QStringLiteral("Auth Token"), false)};
    s.repairable = {QStringLiteral("Auth Token")};
    card.setState(s);
    card.resize(400, 600);
    card.show();
    QVERIFY(QTest::qWaitForWindowExposed(&card));
    Emissions emitted(&card);
    click(child(&card, button));
    QCOMPARE(emitted.take(), QStringList{request});
}

void TestNimboCardsAlone::serverCardRepairs()
{
    NimboServerCard card(nullptr);
    card.resize(400, 600);
    card.show();
    QVERIFY(QTest::qWaitForWindowExposed(&card));
    NimboServerCard::State s;
    s.status = NimboServerStatus::stopped();
    s.diagnostics.healthResults = {row(QStringLiteral("Node.js"), false), row(QStringLiteral("Polling"), true)};
    card.setState(s);
    QVERIFY(shows(&card, QStringLiteral("healthRow_Node.js")));
    // Asks findChild() instead of shows(), so a button that exists but is hidden would fail too.
    // The row fails, but repairable is still empty.
    QVERIFY(!card.findChild<QWidget *>(QStringLiteral("fixButton_Node.js")));
    // The same rows, now with a repair for the failing one: its FIX button appears.
    s.repairable = {QStringLiteral("Node.js"), QStringLiteral("Polling")};
    card.setState(s);
    QVERIFY(shows(&card, QStringLiteral("fixButton_Node.js")));
    QVERIFY(!card.findChild<QWidget *>(QStringLiteral("fixButton_Polling"))); // passing rows need none
    // A repair under way: its row says so and no repair takes a tap.
    s.diagnostics.fixingItem = QStringLiteral("Node.js");
    card.setState(s);
    QCOMPARE(labels(&card, QStringLiteral("fixButton_Node.js")), QStringList{QStringLiteral("FIXING...")});
    QVERIFY(!child(&card, QStringLiteral("fixButton_Node.js"))->isEnabled());
}

void TestNimboCardsAlone::telegramFlow()
{
    NimboTelegramSetupFlow flow;
    flow.resize(400, 900);
    flow.show();
    QVERIFY(QTest::qWaitForWindowExposed(&flow));
    Emissions emitted(&flow);

    // The step -> what shows under the fields.
    struct Case {
        const char *name;
        NimboTelegramSetupFlow::State state;
        QStringList shown;
    };
    const QString token = QStringLiteral("123:abc");
    const QString chat = QStringLiteral("42");
    // The braces fill the state in order: token, chat id, test running, connected, last test
    // failed. So "retest after a failure" has the third and fifth set, and the failure row stays
    // beside the testing row while the button is gone.
    const QList<Case> cases = {
        {"empty", {}, {QStringLiteral("connectTelegramButton")}},
        {"filled", {token, chat}, {QStringLiteral("connectTelegramButton")}},
        {"testing", {token, chat, true}, {QStringLiteral("telegramTesting")}},
        {"failed", {token, chat, false, false, true},
         {QStringLiteral("telegramFailure"), QStringLiteral("connectTelegramButton")}},
        {"retest after a failure", {token, chat, true, false, true},
         {QStringLiteral("telegramFailure"), QStringLiteral("telegramTesting")}},
        {"connected", {token, chat, false, true},
         {QStringLiteral("telegramConnected"), QStringLiteral("telegramDoneButton")}},
    };
    // The visible parts are collected in this order, so the expected lists above must name theirs
    // in the same order, for example the failure row before the connect button.
    const QStringList parts = {QStringLiteral("telegramFailure"), QStringLiteral("telegramTesting"),
                               QStringLiteral("telegramConnected"), QStringLiteral("telegramDoneButton"),
                               QStringLiteral("connectTelegramButton")};
    for (const Case &c : cases) {
        flow.setState(c.state);
        QStringList shown;
        for (const QString &p : parts)
            if (shows(&flow, p))
                shown << p;
        QVERIFY2(shown == c.shown, qPrintable(QString::fromLatin1(c.name) + QStringLiteral(": ") + shown.join(',')));
        QCOMPARE(flow.findChild<QLineEdit *>(QStringLiteral("telegramTokenField"))->text(), c.state.token);
    }
    QCOMPARE(emitted.take(), QStringList()); // states send nothing back

    // Connect takes a tap only with both values.
    flow.setState({token, QString()});
    QVERIFY(!child(&flow, QStringLiteral("connectTelegramButton"))->isEnabled());
    QTest::mouseClick(child(&flow, QStringLiteral("connectTelegramButton")), Qt::LeftButton);
    QCOMPARE(emitted.take(), QStringList());

    // Typing reports each edit; the values come back through the state.
    auto *chatField = flow.findChild<QLineEdit *>(QStringLiteral("telegramChatIdField"));
    // The state set above had an empty chat id, so the field starts out empty and one key gives
    // exactly "4".
    QTest::keyClicks(chatField, QStringLiteral("4"));
    QCOMPARE(emitted.take(), QStringList{QStringLiteral("chatIdEdited(4)")});
    // With no hub to answer the edit, the test hands the typed value back itself. Both values are
    // now filled, which is what enables the connect button for the first tap below.
    flow.setState({token, QStringLiteral("4")});
    const QList<QPair<QString, QString>> taps = {
        {QStringLiteral("connectTelegramButton"), QStringLiteral("connectRequested()")},
        {QStringLiteral("openBotFatherButton"), QStringLiteral("linkRequested(https://t.me/BotFather)")},
        {QStringLiteral("openUserInfoBotButton"), QStringLiteral("linkRequested(https://t.me/userinfobot)")},
    };
    for (const auto &[button, request] : taps) {
        click(child(&flow, button));
        QCOMPARE(emitted.take(), QStringList{request});
    }
    // The Done button shows in the connected state alone, so the flow has to be put there before
    // it can be tapped.
    flow.setState({token, chat, false, true});
    click(child(&flow, QStringLiteral("telegramDoneButton")));
    QCOMPARE(emitted.take(), QStringList{QStringLiteral("doneRequested()")});
}

QTEST_MAIN(TestNimboCardsAlone)
#include "tst_nimbo_cards_alone.moc"
