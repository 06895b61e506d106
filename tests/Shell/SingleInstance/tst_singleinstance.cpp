#include "SingleInstance.h"

#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTest>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

// A second start of the program against a running copy, with this process as
// the second start and a lock and socket of the test's own as the running copy.
class TestSingleInstance : public QObject {
    Q_OBJECT
private slots:
    void aBusyCopyIsToldItsLinkIsQueued();
};

void TestSingleInstance::aBusyCopyIsToldItsLinkIsQueued()
{
    // The running copy holds the lock (a second open of the file stands in for
    // its process: a lock belongs to the open file, not to the process).
    const int fd = ::open(QFile::encodeName(SingleInstance::lockPath()).constData(), O_RDWR | O_CREAT | O_CLOEXEC,
                          0600);
    QVERIFY(fd >= 0);
    QCOMPARE(::flock(fd, LOCK_EX | LOCK_NB), 0);

    // Busy: its socket takes the connection, but it reads nothing while the
    // second start waits (this thread is blocked in the wait).
    QLocalServer busy;
    QLocalServer::removeServer(SingleInstance::socketPath());
    QVERIFY(busy.listen(SingleInstance::socketPath()));
    const QString link = QStringLiteral("zoderidez://call/abc");
    QCOMPARE(SingleInstance::claim(link, 300), SingleInstance::Start::queued);
    // Once it responds, the link is there for it: it opens after all.
    QVERIFY(busy.waitForNewConnection(5000));
    QLocalSocket *socket = busy.nextPendingConnection();
    QVERIFY(socket);
    QVERIFY(socket->canReadLine() || socket->waitForReadyRead(5000));
    QCOMPARE(socket->readLine().trimmed(), link.toUtf8());

    // A copy without a socket never got the link: no answer.
    busy.close();
    QCOMPARE(SingleInstance::claim(link, 300), SingleInstance::Start::noAnswer);

    // Once the copy is gone, this start is the running copy.
    ::close(fd);
    QCOMPARE(SingleInstance::claim(link, 300), SingleInstance::Start::running);
}

QTEST_MAIN(TestSingleInstance)
#include "tst_singleinstance.moc"
