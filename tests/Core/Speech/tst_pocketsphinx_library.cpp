#include "PocketsphinxLibrary.h"
#include "MappedLibraries.h"

#include <QTest>

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

class TestPocketsphinxLibrary : public QObject {
    Q_OBJECT
private slots:
    // A program that has not decoded speech has not loaded pocketsphinx; the
    // first call loads it, and a variadic option list reaches the library whole
    // (an unknown option at its end is refused, a known one read).
    void pocketsphinxLoadsWithTheFirstCall()
    {
        QVERIFY(!pocketsphinxLibrary().isLoaded());
        QVERIFY(!isMapped("libpocketsphinx"));
        QVERIFY(!isMapped("libsphinxbase"));

        err_set_logfp(nullptr);
        QVERIFY(pocketsphinxLibrary().isLoaded());
        QVERIFY(isMapped("libpocketsphinx"));
        QVERIFY(isMapped("libsphinxbase"));

        cmd_ln_t *config = cmd_ln_init(nullptr, ps_args(), TRUE, "-samprate", "8000", "-remove_silence", "no",
                                       "-maxwpf", "7", nullptr);
        QVERIFY(config);
        QCOMPARE(cmd_ln_free_r(config), 0);
        QVERIFY(!cmd_ln_init(nullptr, ps_args(), TRUE, "-samprate", "8000", "-remove_silence", "no", "-maxwpf", "7",
                             "-no_such_option", "1", nullptr));
        QString error;
        QVERIFY(pocketsphinxLibrary().load(&error));
        QVERIFY(error.isEmpty());
    }
};

QTEST_APPLESS_MAIN(TestPocketsphinxLibrary)
#include "tst_pocketsphinx_library.moc"
