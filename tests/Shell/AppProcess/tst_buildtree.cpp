#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {
// What the probe answers: each line split into its kind and its path.
QMultiMap<QString, QString> probe(const QString &binary)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("FG_RESOURCES_DIR"));
    env.remove(QStringLiteral("FG_LAUNCHCTL"));
    p.setProcessEnvironment(env);
    p.start(binary, {});
    QMultiMap<QString, QString> answers;
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
        return answers;
    for (const QByteArray &line : p.readAllStandardOutput().split('\n')) {
        const QString text = QString::fromLocal8Bit(line);
        if (!text.isEmpty())
            answers.insert(text.section(QLatin1Char(' '), 0, 0), text.section(QLatin1Char(' '), 1));
    }
    return answers;
}
} // namespace

// Files of the build tree stand in for the app folder's only for a binary that
// runs from that tree: a copy elsewhere never reaches into it by a compiled-in
// path (which may have gone and been made again by another user).
class TestBuildTree : public QObject {
    Q_OBJECT
private slots:
    void inTheBuildTreeItsFilesStandIn()
    {
        const auto answers = probe(QStringLiteral(FG_PATHS_PROBE));
        QCOMPARE(answers.value(QStringLiteral("build")), QStringLiteral("tree"));
        QCOMPARE(answers.value(QStringLiteral("resources")), qEnvironmentVariable("FG_SOURCE_DIR") + "/resources");
        QCOMPARE(answers.values(QStringLiteral("module")).size(), 2);
    }

    void aCopyElsewhereUsesOnlyWhatIsBesideIt()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString copy = dir.filePath(QStringLiteral("probe"));
        QVERIFY(QFile::copy(QStringLiteral(FG_PATHS_PROBE), copy));
        const auto answers = probe(copy);
        QVERIFY2(answers.contains(QStringLiteral("elsewhere")), qPrintable(answers.keys().join(',')));
        QCOMPARE(answers.value(QStringLiteral("resources")), dir.filePath(QStringLiteral("resources")));
        QCOMPARE(answers.value(QStringLiteral("launchctl")), dir.filePath(QStringLiteral("launchctl")));
        QCOMPARE(answers.values(QStringLiteral("module")), QStringList{dir.filePath(QStringLiteral("libfg_webviews.so"))});
    }
};

QTEST_GUILESS_MAIN(TestBuildTree)
#include "tst_buildtree.moc"
