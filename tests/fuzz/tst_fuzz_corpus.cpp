#include "BoundedChild.h"
#include "FuzzEntries.h"

#include <QDir>
#include <QFile>
#include <QTest>

namespace {

// What reading one input may take beyond what the process holds: the inputs
// are kilobytes; a reader that trusts their counts asks for gigabytes.
constexpr rlim_t kInputMemory = 256ull << 20;

using Entry = int (*)(const uint8_t *, size_t);

} // namespace

class TestFuzzCorpus : public QObject {
    Q_OBJECT

private slots:
    // Every kept input of every target is read without a crash and within
    // the memory bound.
    void eachInput_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("path");
        const QDir corpus(qEnvironmentVariable("FG_SOURCE_DIR") + QStringLiteral("/tests/fuzz/corpus"));
        QVERIFY2(corpus.exists(), qPrintable(corpus.path()));
        for (const QString &target : {QStringLiteral("join"), QStringLiteral("recovery"), QStringLiteral("page_sound")}) {
            const QDir dir(corpus.filePath(target));
            const QStringList inputs = dir.entryList(QDir::Files, QDir::Name);
            QVERIFY2(!inputs.isEmpty(), qPrintable(dir.path()));
            for (const QString &name : inputs)
                QTest::newRow(qPrintable(target + QLatin1Char('/') + name)) << target << dir.filePath(name);
        }
    }

    void eachInput()
    {
        QFETCH(QString, target);
        QFETCH(QString, path);
        const Entry entry = target == QLatin1String("join")       ? &FuzzEntries::join
                            : target == QLatin1String("recovery") ? &FuzzEntries::recovery
                                                                  : &FuzzEntries::pageSound;
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        // The entries' folder made here, so that it goes with this process.
        entry(nullptr, 0);
        const int got = BoundedChild::run(
            [&] { return entry(reinterpret_cast<const uint8_t *>(bytes.constData()), size_t(bytes.size())); },
            kInputMemory);
        QVERIFY2(got == 0, qPrintable(QStringLiteral("ended with %1: %2 over the memory bound, negative its signal")
                                          .arg(got)
                                          .arg(BoundedChild::overBound)));
    }
};

QTEST_APPLESS_MAIN(TestFuzzCorpus)
#include "tst_fuzz_corpus.moc"
