#include "Settings.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

// The settings file the README names is the one the program reads: a pin written
// there by hand must take effect.
class TestSettingsFile : public QObject {
    Q_OBJECT
private slots:
    void settingWrittenToTheDocumentedFileIsRead()
    {
        QFile readme(qEnvironmentVariable("FG_SOURCE_DIR") + QStringLiteral("/README.md"));
        QVERIFY2(readme.open(QIODevice::ReadOnly), "README.md not found (FG_SOURCE_DIR)");
        const QString text = QString::fromUtf8(readme.readAll());
        const QRegularExpressionMatch m
            = QRegularExpression(QStringLiteral("settings in `\\$XDG_CONFIG_HOME/([^`]+)`")).match(text);
        QVERIFY2(m.hasMatch(), "README names no settings file");

        const QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
        QVERIFY(!config.isEmpty());
        const QString path = config + QLatin1Char('/') + m.captured(1);
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("[General]\nzoderidez_chromium_revision=1234567\n");
        file.close();

        // First use of the settings in this process: nothing was cached before.
        QCOMPARE(Settings::string(QStringLiteral("zoderidez_chromium_revision")), QStringLiteral("1234567"));
    }
};

QTEST_GUILESS_MAIN(TestSettingsFile)
#include "tst_settingsfile.moc"
