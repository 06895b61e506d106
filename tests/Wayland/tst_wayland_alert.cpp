// An alert beside a call panel on GNOME's default desktop (a headless
// compositor of the test's own, the program on its Xwayland). The compositor's
// own pointer finds what is on top at a point, as a user's mouse would: the
// window that hears it there is the one on screen there.
#include "DraggablePanel.h"
#include "FakeAudioBackend.h"
#include "HeadlessCompositor.h"
#include "QuickFloop.h"
#include "QuickFloopFakes.h"
#include "TestHome.h"

#include <QApplication>
#include <QMessageBox>
#include <QMouseEvent>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QWindow>
#include <csignal>
#include <sys/prctl.h>

namespace {
// Whether `window` hears the pointer where it now is.
class PointerHeard : public QObject {
public:
    explicit PointerHeard(QWindow *window) { window->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::MouseMove || event->type() == QEvent::Enter
            || event->type() == QEvent::MouseButtonPress)
            ++count;
        return false;
    }
};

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
// alert is on screen above the panel (it hears the pointer over the panel),
// stays there when the panel is clicked, and the panel's record button
// answers while the alert is open and after it closes.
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
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    QTest::qWait(300);
    const auto click = [&](const QPoint &at) {
        pointer.moveTo(at);
        QTest::qWait(100);
        pointer.press();
        QTest::qWait(60);
        pointer.release();
    };
    const QPoint recordAt = record->mapToGlobal(record->rect().center());
    click(recordAt);
    QTRY_COMPARE_WITH_TIMEOUT(recordClicks, 1, 5000); // the pointer reaches the panel at all

    auto audio = std::make_shared<FakeAudioBackend>();
    audio->setMicrophone(false);
    QuickFloop quickFloop(std::make_shared<FakeKeyboardHook>(), audio);
    quickFloop.activateNimbo();
    QTRY_VERIFY_WITH_TIMEOUT(openAlert(), 5000);
    QPointer<QMessageBox> alert = openAlert();
    QVERIFY(QTest::qWaitForWindowExposed(alert));
    QTest::qWait(500);
    QAbstractButton *ok = alert->button(QMessageBox::Ok);
    QVERIFY(ok);
    const QPoint okAt = ok->mapToGlobal(ok->rect().center());
    QVERIFY2(panel.frameGeometry().contains(okAt), "the alert opened clear of the panel: nothing to stack");
    QVERIFY(!alert->frameGeometry().contains(recordAt));

    PointerHeard alertHears(alert->windowHandle());
    PointerHeard panelHears(panel.windowHandle());
    const auto onTopAt = [&](const QPoint &at) {
        pointer.moveTo(at + QPoint(40, 0));
        QTest::qWait(100);
        const int alertBefore = alertHears.count;
        const int panelBefore = panelHears.count;
        pointer.moveTo(at);
        QTest::qWaitFor([&] { return alertHears.count > alertBefore || panelHears.count > panelBefore; }, 3000);
        QTest::qWait(100);
        return alertHears.count > alertBefore && panelHears.count == panelBefore;
    };
    QVERIFY2(onTopAt(okAt), "the alert is under the call panel");

    // The panel answers while the alert is open, and clicking it leaves the
    // alert on top.
    click(recordAt);
    QTRY_COMPARE_WITH_TIMEOUT(recordClicks, 2, 5000);
    QTest::qWait(300);
    QVERIFY2(onTopAt(okAt), "a click on the call panel buried the alert");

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
