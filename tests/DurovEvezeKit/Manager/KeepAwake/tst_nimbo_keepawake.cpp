/*
 * Tests that switching caffeine on in NimboManager takes an idle inhibitor from login1 and a
 * cookie from the screen saver, and that switching it off hands both back. Two fake services log
 * each request under a mutex and can be told to refuse; they run on a second thread while the
 * tests drive the manager from the main one. Release shows up as end of file on a pipe for login1
 * and as an UnInhibit call for the screen saver. Logs and cookie numbers carry over from one test
 * to the next, so the order of the tests matters.
 */
#include "NimboManager.h"
#include "PowerAssertions.h"
#include "PrivateDBus.h"
#include "TestHome.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusError>
#include <QDBusUnixFileDescriptor>
#include <QMutex>
#include <QTest>
#include <QThread>
#include <atomic>
#include <fcntl.h>
#include <unistd.h>

namespace {
const char *const serviceConnection = "keepawake-services";
// Compared word for word with the text the manager sends to both services.
const QString reason = QStringLiteral("Floop-Grip Nimbo is listening for wishes");
} // namespace

// login1 as far as inhibitors go: each grant is a pipe whose far end the test keeps,
// so it sees when the holder lets go.
class FakeLogin1 : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    // Set by the test thread and read on the service thread, hence atomic.
    std::atomic<bool> refuse{false};
    QStringList calls()
    {
        QMutexLocker lock(&m_mutex);
        return m_calls;
    }
    // Read ends of the inhibitors handed out, oldest first.
    QList<int> readEnds()
    {
        QMutexLocker lock(&m_mutex);
        return m_readEnds;
    }
    ~FakeLogin1() override
    {
        for (int fd : std::as_const(m_readEnds))
            ::close(fd);
    }

public slots:
    QDBusUnixFileDescriptor Inhibit(const QString &what, const QString &who, const QString &why, const QString &mode)
    {
        QMutexLocker lock(&m_mutex);
        // Logged before the refusal check, so refused requests appear in calls() too.
        m_calls << QStringList{what, who, why, mode}.join(QLatin1Char('|'));
        if (refuse) {
            // The error reply takes the place of the normal one, so the value returned after it
            // never reaches the caller.
            sendErrorReply(QDBusError::AccessDenied, QStringLiteral("Permission denied"));
            return {};
        }
        int fds[2];
        // Non-blocking, so that reading a pipe whose write end is still held returns at once
        // instead of hanging the test.
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
            return {};
        // Only grants add an entry, so the last read end belongs to the latest grant, not to the
        // latest request.
        m_readEnds << fds[0];
        // QDBusUnixFileDescriptor duplicates the descriptor it is given. The original has to be
        // closed here, or this process would keep the write end open and the pipe would never
        // report end of file.
        QDBusUnixFileDescriptor out(fds[1]);
        ::close(fds[1]);
        return out;
    }

private:
    QMutex m_mutex;
    QStringList m_calls;
    QList<int> m_readEnds;
};

// Hands out numbered cookies instead of descriptors, so a hold lasts until UnInhibit is called
// with the same number.
class FakeScreenSaver : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")
public:
    std::atomic<bool> refuse{false};
    QStringList calls()
    {
        QMutexLocker lock(&m_mutex);
        return m_calls;
    }
    QSet<uint> held()
    {
        QMutexLocker lock(&m_mutex);
        return m_held;
    }

public slots:
    uint Inhibit(const QString &application, const QString &why)
    {
        QMutexLocker lock(&m_mutex);
        m_calls << QStringLiteral("Inhibit ") + application + QLatin1Char('|') + why;
        if (refuse) {
            sendErrorReply(QDBusError::NotSupported, QStringLiteral("No screen saver here"));
            return 0;
        }
        // Incremented before use: starting from 40, the first grant is 41 and the second 42. A
        // refusal uses up no number.
        m_held.insert(++m_cookie);
        return m_cookie;
    }
    void UnInhibit(uint cookie)
    {
        QMutexLocker lock(&m_mutex);
        m_calls << QStringLiteral("UnInhibit ") + QString::number(cookie);
        m_held.remove(cookie);
    }

private:
    QMutex m_mutex;
    QStringList m_calls;
    QSet<uint> m_held;
    uint m_cookie = 40;
};

class TestNimboKeepAwake : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void enableHoldsBothUntilDisable();
    void partialGrants_data();
    void partialGrants();

private:
    static bool released(int readEnd);
    PrivateDBus m_bus;
    QThread m_serviceThread;
    FakeLogin1 *m_login1 = nullptr;
    FakeScreenSaver *m_screenSaver = nullptr;
};

// One private bus serves as both the system and the session bus; the fake
// services answer on their own thread, since the manager's calls block.
void TestNimboKeepAwake::initTestCase()
{
    if (PrivateDBus::executable().isEmpty())
        QSKIP("dbus-daemon is not installed: no private bus to test with");
    QString error;
    const QString address = m_bus.start(QStringLiteral("session"), &error);
    QVERIFY2(!address.isEmpty(), qPrintable(error));
    // Must be set before anything in the process first uses the system or session bus, because Qt
    // connects once and keeps that connection.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", address.toUtf8());
    qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());

    QDBusConnection services = QDBusConnection::connectToBus(address, QLatin1String(serviceConnection));
    QVERIFY(services.isConnected());
    m_login1 = new FakeLogin1;
    m_screenSaver = new FakeScreenSaver;
    m_serviceThread.start();
    // Qt delivers calls to the thread an object lives in, so the fakes move before they are
    // registered and can be reached.
    m_login1->moveToThread(&m_serviceThread);
    m_screenSaver->moveToThread(&m_serviceThread);
    QVERIFY(services.registerObject(QStringLiteral("/org/freedesktop/login1"), m_login1,
                                    QDBusConnection::ExportAllSlots));
    QVERIFY(services.registerObject(QStringLiteral("/org/freedesktop/ScreenSaver"), m_screenSaver,
                                    QDBusConnection::ExportAllSlots));
    QVERIFY(services.registerService(QStringLiteral("org.freedesktop.login1")));
    QVERIFY(services.registerService(QStringLiteral("org.freedesktop.ScreenSaver")));
}

void TestNimboKeepAwake::cleanupTestCase()
{
    // Teardown runs in reverse: cut the connection so no more calls arrive, stop the thread, and
    // only then delete the objects that lived on it. After a skipped setup both pointers are still
    // null and deleting them does nothing.
    QDBusConnection::disconnectFromBus(QLatin1String(serviceConnection));
    m_serviceThread.quit();
    m_serviceThread.wait(5000);
    delete m_login1;
    delete m_screenSaver;
    m_bus.stop();
}

void TestNimboKeepAwake::init()
{
    // Clears refusals left by the previous row. Call logs, read ends and the cookie counter are
    // not reset.
    if (m_login1) {
        m_login1->refuse = false;
        m_screenSaver->refuse = false;
    }
}

// The inhibitor is let go when no process holds its write end any more.
bool TestNimboKeepAwake::released(int readEnd)
{
    char c;
    // Zero means end of file. While a write end is open the read fails with -1 instead, as nothing
    // is ever written.
    return ::read(readEnd, &c, 1) == 0;
}

// Expects exact call counts and cookies 41 and 42, so it has to stay the first test to reach the
// fakes; Qt Test runs slots in declaration order.
void TestNimboKeepAwake::enableHoldsBothUntilDisable()
{
    TestHome home;
    NimboManager m;
    int changes = 0;
    QObject alive; // dies before the locals its connections capture
    connect(&m, &NimboManager::changed, &alive, [&] { ++changes; });

    m.enableCaffeine();
    QVERIFY(m.caffeineActive());
    QCOMPARE(changes, 1);
    QVERIFY(m.systemAssertionID != 0);
    QVERIFY(m.displayAssertionID != 0);
    QVERIFY(m.systemAssertionID != m.displayAssertionID);
    QCOMPARE(m_login1->calls(), QStringList{QStringLiteral("idle|Floop-Grip|") + reason + QStringLiteral("|block")});
    QCOMPARE(m_screenSaver->calls(), QStringList{QStringLiteral("Inhibit Floop-Grip|") + reason});
    QCOMPARE(m_screenSaver->held().size(), 1);
    const int inhibitor = m_login1->readEnds().constLast();
    // Gives an inhibitor dropped too early time to show as end of file.
    QTest::qWait(50);
    QVERIFY(!released(inhibitor));

    m.enableCaffeine(); // already on: nothing new is asked for
    QCOMPARE(m_login1->calls().size(), 1);
    QCOMPARE(m_screenSaver->calls().size(), 1);
    QCOMPARE(PowerAssertions::heldCount(), 2);

    m.disableCaffeine();
    QVERIFY(!m.caffeineActive());
    QCOMPARE(m.systemAssertionID, 0u);
    QCOMPARE(m.displayAssertionID, 0u);
    // Closing a descriptor brings no reply to wait for, so the pipe is polled.
    QTRY_VERIFY_WITH_TIMEOUT(released(inhibitor), 5000);
    QVERIFY(m_screenSaver->held().isEmpty());
    QCOMPARE(m_screenSaver->calls().constLast(), QStringLiteral("UnInhibit 41"));
    QCOMPARE(PowerAssertions::heldCount(), 0);

    m.disableCaffeine(); // already off: nothing is released twice
    QCOMPARE(m_screenSaver->calls().size(), 2);

    m.toggleCaffeine(); // on again, with fresh assertions
    QVERIFY(m.caffeineActive());
    QCOMPARE(m_login1->calls().size(), 2);
    QCOMPARE(m_screenSaver->held(), QSet<uint>{42});
    m.toggleCaffeine();
    QVERIFY(!m.caffeineActive());
    QTRY_VERIFY_WITH_TIMEOUT(released(m_login1->readEnds().constLast()), 5000);
    QVERIFY(m_screenSaver->held().isEmpty());
}

void TestNimboKeepAwake::partialGrants_data()
{
    QTest::addColumn<bool>("refuseLogin1");
    QTest::addColumn<bool>("refuseScreenSaver");
    QTest::newRow("only the display") << true << false;
    QTest::newRow("only the system") << false << true;
    QTest::newRow("neither") << true << true;
}

void TestNimboKeepAwake::partialGrants()
{
    QFETCH(bool, refuseLogin1);
    QFETCH(bool, refuseScreenSaver);
    TestHome home;
    m_login1->refuse = refuseLogin1;
    m_screenSaver->refuse = refuseScreenSaver;
    NimboManager m;
    m.enableCaffeine();
    // One grant is enough to be active. For "only the display" the system ID stays 0, the display
    // ID is set and heldCount() is 0 + 1 = 1.
    QCOMPARE(m.caffeineActive(), !(refuseLogin1 && refuseScreenSaver));
    QCOMPARE(m.systemAssertionID != 0, !refuseLogin1);
    QCOMPARE(m.displayAssertionID != 0, !refuseScreenSaver);
    QCOMPARE(PowerAssertions::heldCount(), int(!refuseLogin1) + int(!refuseScreenSaver));
    // The log spans tests, so only the difference counts. In a full run the first row goes from 2
    // to 3, and the other two stay at 3.
    const int unInhibitsBefore = m_screenSaver->calls().filter(QStringLiteral("UnInhibit")).size();

    m.disableCaffeine();
    QVERIFY(!m.caffeineActive());
    QCOMPARE(PowerAssertions::heldCount(), 0);
    QVERIFY(m_screenSaver->held().isEmpty());
    // Only what was granted is handed back.
    QCOMPARE(m_screenSaver->calls().filter(QStringLiteral("UnInhibit")).size(),
             unInhibitsBefore + (refuseScreenSaver ? 0 : 1));
    // After a refusal the last read end would be an earlier grant's, already released, and would
    // prove nothing.
    if (!refuseLogin1)
        QTRY_VERIFY_WITH_TIMEOUT(released(m_login1->readEnds().constLast()), 5000);
}

QTEST_GUILESS_MAIN(TestNimboKeepAwake)
#include "tst_nimbo_keepawake.moc"
