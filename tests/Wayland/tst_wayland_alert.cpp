// An alert beside a call panel on GNOME's default desktop (a headless
// compositor of the test's own, the program on its Xwayland). What is on top
// is read from the compositor's own stacking order of the X windows; clicks
// come from the compositor's own pointer, through its focus and grabs.
#include "DraggablePanel.h"
#include "FakeAudioBackend.h"
#include "HeadlessCompositor.h"
#include "QuickFloop.h"
#include "QuickFloopFakes.h"
#include "TestHome.h"

#include <QApplication>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QWindow>
#include <csignal>
#include <cstring>
#include <sys/prctl.h>
#include <xcb/xcb.h>

namespace {
// The window manager's stacking order of the program's windows, bottom to
// top (_NET_CLIENT_LIST_STACKING on the root window).
QList<quint32> stacking()
{
    auto *x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11)
        return {};
    xcb_connection_t *c = x11->connection();
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const char *name = "_NET_CLIENT_LIST_STACKING";
    xcb_intern_atom_reply_t *atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, strlen(name), name), nullptr);
    if (!atom)
        return {};
    xcb_get_property_reply_t *reply =
        xcb_get_property_reply(c, xcb_get_property(c, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 4096), nullptr);
    free(atom);
    QList<quint32> order;
    if (reply) {
        const auto *ids = static_cast<const xcb_window_t *>(xcb_get_property_value(reply));
        for (int i = 0; i < xcb_get_property_value_length(reply) / int(sizeof(xcb_window_t)); ++i)
            order << ids[i];
        free(reply);
    }
    return order;
}

// Whether the window manager stacks `upper` above `lower`.
bool stackedAbove(QWidget *upper, QWidget *lower)
{
    const QList<quint32> order = stacking();
    const qsizetype u = order.indexOf(quint32(upper->winId()));
    const qsizetype l = order.indexOf(quint32(lower->winId()));
    return u >= 0 && l >= 0 && u > l;
}

QMessageBox *openAlert()
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->objectName() == QStringLiteral("noMicrophoneAlert") && w->isVisible())
            return qobject_cast<QMessageBox *>(w);
    return nullptr;
}
} // namespace

// What runs inside the compositor's session.
class AlertClient : public QObject {
    Q_OBJECT
private slots:
    void alertAboveTheCallPanel();
};

// With no microphone and a call panel open, the quick floop's "No Microphone"
// alert is stacked above the panel where they overlap, stays there when the
// panel is clicked (the window manager raises a clicked window), and the
// panel's record button answers while the alert is open and after it closes.
void AlertClient::alertAboveTheCallPanel()
{
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    CompositorPointer pointer;
    QString why;
    if (!pointer.start(&why))
        QSKIP(qPrintable(QStringLiteral("the compositor offers no pointer of its own to drive: ") + why));
    TestHome home;

    // A call panel over the middle of the screen, where the alert opens; its
    // record button low on it, clear of the alert.
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    DraggablePanel panel(QRect(screen.center() - QPoint(350, 350), QSize(700, 700)));
    auto *record = new QPushButton(QStringLiteral("Record"), &panel);
    record->setGeometry(40, 600, 160, 60);
    int recordClicks = 0;
    connect(record, &QPushButton::clicked, this, [&] { ++recordClicks; });
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel, 20000));
    QTest::qWait(300);
    const auto click = [&](const QPoint &at) {
        pointer.moveTo(at);
        QTest::qWait(100);
        pointer.press();
        QTest::qWait(60);
        pointer.release();
    };
    click(record->mapToGlobal(record->rect().center()));
    QTRY_COMPARE_WITH_TIMEOUT(recordClicks, 1, 5000); // the pointer reaches the panel at all

    auto audio = std::make_shared<FakeAudioBackend>();
    audio->setMicrophone(false);
    QuickFloop quickFloop(std::make_shared<FakeKeyboardHook>(), audio);
    quickFloop.activateNimbo();
    QTRY_VERIFY_WITH_TIMEOUT(openAlert(), 5000);
    QPointer<QMessageBox> alert = openAlert();
    QVERIFY(QTest::qWaitForWindowExposed(alert, 20000));
    QTest::qWait(500);
    QAbstractButton *ok = alert->button(QMessageBox::Ok);
    QVERIFY(ok);
    const QPoint okAt = ok->mapToGlobal(ok->rect().center());
    // The compositor may place the alert clear of the panel; the user drags
    // the panel over it (a move does not raise the panel).
    if (!panel.frameGeometry().contains(okAt)) {
        const QPoint to = okAt - QPoint(350, 300);
        panel.move(to);
        QTRY_COMPARE_WITH_TIMEOUT(panel.pos(), to, 5000);
        QTest::qWait(300);
    }
    QVERIFY2(panel.frameGeometry().contains(okAt), "the panel is not over the alert: nothing to stack");
    const QPoint recordAt = record->mapToGlobal(record->rect().center());
    QVERIFY(!alert->frameGeometry().contains(recordAt));

    QVERIFY2(QTest::qWaitFor([&] { return stackedAbove(alert, &panel); }, 2000), "the alert is under the call panel");

    // The panel answers while the alert is open, and clicking it leaves the
    // alert on top.
    click(recordAt);
    QTRY_COMPARE_WITH_TIMEOUT(recordClicks, 2, 5000);
    QTest::qWait(300);
    QVERIFY2(QTest::qWaitFor([&] { return stackedAbove(alert, &panel); }, 2000),
             "a click on the call panel buried the alert");

    click(okAt);
    QTRY_VERIFY_WITH_TIMEOUT(!alert || !alert->isVisible(), 5000);
    click(recordAt);
    QTRY_COMPARE_WITH_TIMEOUT(recordClicks, 3, 5000);
}

// Starts the compositor once and runs the client case in it.
class TestWaylandAlert : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void alertAboveCallPanelOnXwayland();

private:
    HeadlessCompositor m_compositor;
    QString m_noCompositor;
};

void TestWaylandAlert::initTestCase()
{
    QString why;
    if (!m_compositor.start(&why))
        m_noCompositor = QStringLiteral("no headless compositor can start here: ") + why;
}

void TestWaylandAlert::alertAboveCallPanelOnXwayland()
{
    if (!m_noCompositor.isEmpty())
        QSKIP(qPrintable(m_noCompositor));
    QProcess client;
    client.setProcessEnvironment(m_compositor.clientEnvironment(QStringLiteral("xcb")));
    client.setProcessChannelMode(QProcess::MergedChannels);
    client.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    client.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--client")});
    QVERIFY(client.waitForStarted(10000));
    const bool ended = QTest::qWaitFor([&] { return client.state() == QProcess::NotRunning; }, 120000);
    if (!ended) {
        client.kill();
        client.waitForFinished(5000);
    }
    const QString output = QString::fromLocal8Bit(client.readAll());
    QVERIFY2(ended && client.exitStatus() == QProcess::NormalExit && client.exitCode() == 0,
             qPrintable(output + QStringLiteral("\n--- compositor ---\n") + m_compositor.log().right(3000)));
    static const QRegularExpression skipped(QStringLiteral("SKIP\\s*:\\s*([^\\n]*)"));
    const QRegularExpressionMatch skip = skipped.match(output);
    if (skip.hasMatch())
        QSKIP(qPrintable(skip.captured(1)));
}

int main(int argc, char **argv)
{
    if (argc == 2 && qstrcmp(argv[1], "--client") == 0) {
        QApplication app(argc, argv);
        AlertClient client;
        return QTest::qExec(&client, {QString::fromLocal8Bit(argv[0])});
    }
    QCoreApplication app(argc, argv);
    TestWaylandAlert test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_wayland_alert.moc"
