#include "WebViewModule.h"

#include <QTest>

class TestWebViewModule : public QObject {
    Q_OBJECT
private slots:
    // The engine's switches keep the user's own and add the in-process audio
    // service once, into the user's feature list when there is one (a second
    // switch of the same name would replace it), and the sound buffer size
    // unless the user chose one.
    void engineFlags_data()
    {
        QTest::addColumn<QByteArray>("user");
        QTest::addColumn<QByteArray>("expected");
        const QByteArray buffer = " --audio-buffer-size=4800";
        QTest::newRow("none") << QByteArray() << QByteArray("--disable-features=AudioServiceOutOfProcess" + buffer);
        QTest::newRow("other switches") << QByteArray("--no-zygote --lang=de")
                                        << QByteArray("--no-zygote --lang=de --disable-features=AudioServiceOutOfProcess"
                                                      + buffer);
        QTest::newRow("a feature list") << QByteArray("--disable-features=WebUSB --foo")
                                        << QByteArray("--disable-features=AudioServiceOutOfProcess,WebUSB --foo" + buffer);
        QTest::newRow("already there") << QByteArray("--disable-features=AudioServiceOutOfProcess" + buffer)
                                       << QByteArray("--disable-features=AudioServiceOutOfProcess" + buffer);
        QTest::newRow("the user enables it") << QByteArray("--enable-features=AudioServiceOutOfProcess")
                                             << QByteArray("--enable-features=AudioServiceOutOfProcess" + buffer);
        QTest::newRow("the user's buffer size")
            << QByteArray("--audio-buffer-size=512")
            << QByteArray("--audio-buffer-size=512 --disable-features=AudioServiceOutOfProcess");
    }
    void engineFlags()
    {
        QFETCH(QByteArray, user);
        QFETCH(QByteArray, expected);
        QCOMPARE(WebViewModule::engineFlags(user), expected);
    }

    // Without the module nothing is provided: the caller shows an empty page.
    void noModuleNoViews()
    {
        QVERIFY(!WebViewModule::loaded());
        QVERIFY(WebViewModule::candidatePaths().first().endsWith(QLatin1String("/libfg_webviews.so")));
    }
};

QTEST_APPLESS_MAIN(TestWebViewModule)
#include "tst_webview_module.moc"
