#include "MediaBackend.h"

#include <QMediaFormat>
#include <QStringList>
#include <QTest>

// What reaches the console once the program chose its media backend.
class TestMediaBackend : public QObject {
    Q_OBJECT
private slots:
    void backendsOwnDebugLinesStayOffTheConsole();
};

namespace {
QStringList s_printed;
void keep(QtMsgType, const QMessageLogContext &, const QString &message)
{
    s_printed << message;
}
} // namespace

void TestMediaBackend::backendsOwnDebugLinesStayOffTheConsole()
{
    qunsetenv("QT_MEDIA_BACKEND");
    const QtMessageHandler before = qInstallMessageHandler(keep);
    MediaBackend::preferFFmpeg();
    // The backend is loaded with the first question about formats; Qt 6.4's
    // says ">>>> listing codecs" then.
    const QList<QMediaFormat::FileFormat> formats = QMediaFormat().supportedFileFormats(QMediaFormat::Decode);
    qDebug("%s", ">>>> flushing stream decoder");
    qDebug("%s", "a line of our own");
    qWarning("%s", ">>>> a warning is never dropped");
    qInstallMessageHandler(before);
    QVERIFY(!formats.isEmpty());
    for (const QString &line : std::as_const(s_printed))
        QVERIFY2(!line.startsWith(QLatin1String(">>>>")) || line.contains(QLatin1String("warning")),
                 qPrintable(line));
    QVERIFY(s_printed.contains(QStringLiteral("a line of our own")));
    QVERIFY(s_printed.contains(QStringLiteral(">>>> a warning is never dropped")));
}

QTEST_GUILESS_MAIN(TestMediaBackend)
#include "tst_mediabackend.moc"
