// The "No Microphone" alert beside call panels on GNOME's default desktop (a
// headless compositor of the test's own, the program on its Xwayland); the
// pointer is the compositor's own.
#include "HeadlessCompositor.h"
#include "NoMicrophoneAlertCases.h"

#include <QProcess>
#include <QRegularExpression>
#include <csignal>
#include <cstdio>
#include <sys/prctl.h>

namespace {
// The executable plays two parts. Run normally, it brings up a compositor and launches itself
// again with --client on the xcb platform; that second process runs the alert cases, moving the
// pointer through this adapter. The verdict comes back only as the child's exit status and its
// merged output, which the parent turns into its own pass, failure or skip.
class CompositorRealPointer : public RealPointer {
public:
    static std::unique_ptr<RealPointer> open(QString *why)
    {
        auto pointer = std::make_unique<CompositorRealPointer>();
        if (!pointer->m_pointer.start(why))
            return nullptr;
        return pointer;
    }
    void moveTo(const QPoint &point) override { m_pointer.moveTo(point); }
    void press() override { m_pointer.press(); }
    void release() override { m_pointer.release(); }

private:
    CompositorPointer m_pointer;
};
} // namespace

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

// A failed start is kept as text rather than failing here; a non-empty m_noCompositor makes the
// case skip with that reason.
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
    // Runs in the child before exec and stays in force after it, so the kernel kills the client if
    // the test process dies first.
    client.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    client.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--client")});
    QVERIFY(client.waitForStarted(10000));
    const bool ended = QTest::qWaitFor([&] { return client.state() == QProcess::NotRunning; }, 120000);
    if (!ended) {
        client.kill();
        client.waitForFinished(5000);
    }
    const QString output = QString::fromLocal8Bit(client.readAll());
    const bool passed = ended && client.exitStatus() == QProcess::NormalExit && client.exitCode() == 0;
    if (!passed) // whole: a failure message is cut short
        fprintf(stderr, "%s\n--- compositor ---\n%s\n", qPrintable(output), qPrintable(m_compositor.log().right(3000)));
    QVERIFY2(passed, "the cases failed in the compositor's session (their output is above)");
    // A run with skipped cases still exits with 0, so a skip shows only in the text: "SKIP   :
    // case() reason" yields "case() reason". Only the first one is reported.
    static const QRegularExpression skipped(QStringLiteral("SKIP\\s*:\\s*([^\\n]*)"));
    const QRegularExpressionMatch skip = skipped.match(output);
    if (skip.hasMatch())
        QSKIP(qPrintable(skip.captured(1)));
}

int main(int argc, char **argv)
{
    if (argc == 2 && qstrcmp(argv[1], "--client") == 0) {
        QApplication app(argc, argv);
        NoMicrophoneAlertCases cases(&CompositorRealPointer::open);
        // Only the program name is passed on, as QTest would reject --client as an unknown option.
        return QTest::qExec(&cases, {QString::fromLocal8Bit(argv[0])});
    }
    QCoreApplication app(argc, argv);
    TestWaylandAlert test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_wayland_alert.moc"
