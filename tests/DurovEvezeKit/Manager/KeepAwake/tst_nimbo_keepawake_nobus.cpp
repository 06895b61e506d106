#include "Log.h"
#include "NimboManager.h"
#include "TestHome.h"

#include <QScopeGuard>
#include <QTest>

// Without any D-Bus keep-awake cannot be had: it stays off and says why.
class TestNimboKeepAwakeNoBus : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // Before the first use of either bus in this process.
        const QByteArray nowhere = "unix:path=" + QFile::encodeName(m_dir.filePath(QStringLiteral("no-bus")));
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", nowhere);
        qputenv("DBUS_SESSION_BUS_ADDRESS", nowhere);
    }

    void staysOffAndSaysWhy()
    {
        TestHome home;
        QStringList lines;
        // The sink goes with the locals it captures, however the test ends.
        const auto sinkGone = qScopeGuard([] { Log::setSink({}); });
        Log::setSink([&](const QString &l) { lines << l; });
        NimboManager m;
        m.enableCaffeine();
        m.toggleCaffeine();
        Log::setSink({});
        QVERIFY(!m.caffeineActive());
        QCOMPARE(m.systemAssertionID, 0u);
        QCOMPARE(m.displayAssertionID, 0u);
        QVERIFY2(lines.filter(QStringLiteral("No system bus: idle system sleep is not held off")).size() == 2,
                 qPrintable(lines.join('\n')));
        QVERIFY2(lines.filter(QStringLiteral("No session bus: idle display sleep is not held off")).size() == 2,
                 qPrintable(lines.join('\n')));
        m.disableCaffeine();
        QVERIFY(!m.caffeineActive());
    }

private:
    QTemporaryDir m_dir;
};

QTEST_GUILESS_MAIN(TestNimboKeepAwakeNoBus)
#include "tst_nimbo_keepawake_nobus.moc"
