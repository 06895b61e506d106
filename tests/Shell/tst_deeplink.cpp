/*
 * Feeds a table of link strings to DeepLink::parse and checks, row by row, whether a target comes
 * back and, if so, its kind and id. The rows cover the app's own scheme, web links whose path
 * segments decide the target, letter case, and the characters and length an id may have. A
 * separate test pins the one-line text that describe builds from a link.
 */
#include "DeepLink.h"

#include <QTest>
#include <QUrl>

// The enum travels through the test table as a QVariant, so Qt's meta-type system has to know it.
// The macro must stand at global scope, ahead of the first use as a column type.
Q_DECLARE_METATYPE(DeepLink::Kind)

class TestDeepLink : public QObject {
    Q_OBJECT
private slots:
    // Qt Test pairs this with parse by name: it fills the table first, then runs parse once per
    // row. The column order here must match the order of the values streamed into each row.
    void parse_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("opens");
        QTest::addColumn<DeepLink::Kind>("kind");
        QTest::addColumn<QString>("id");
        using K = DeepLink::Kind;
        QTest::newRow("call") << "zoderidez://call/abc" << true << K::call << "abc";
        QTest::newRow("room") << "zoderidez://room/r1" << true << K::videoRoom << "r1";
        QTest::newRow("voice") << "zoderidez://voice/r1" << true << K::voiceRoom << "r1";
        // In rows that must not open, the kind and id are fillers: parse() skips both when opens
        // is false.
        QTest::newRow("call without id") << "zoderidez://call" << false << K::call << "";
        QTest::newRow("call with bare slash") << "zoderidez://call/" << false << K::call << "";
        QTest::newRow("other host falls to segments") << "zoderidez://open/room/r1" << true << K::videoRoom << "r1";
        QTest::newRow("web room watch") << "https://alice.floop-grip.com/room/r1/watch" << true << K::videoRoom << "r1";
        QTest::newRow("web voice listen") << "https://alice.floop-grip.com/voice/r1/listen" << true << K::voiceRoom
                                          << "r1";
        // Both call/x and room/y could match here; the call with id x is expected.
        QTest::newRow("call before room") << "https://x.com/call/x/room/y" << true << K::call << "x";
        QTest::newRow("trailing call goes on") << "https://x.com/a/call" << false << K::call << "";
        // The last segment, call, has no id after it, but voice is followed by v2, so the link
        // still opens.
        QTest::newRow("trailing call then voice") << "https://x.com/voice/v2/call" << true << K::voiceRoom << "v2";
        QTest::newRow("doubled slashes") << "https://x.com//call//c-9_Z" << true << K::call << "c-9_Z";
        QTest::newRow("case matters") << "https://x.com/Call/abc" << false << K::call << "";
        // Scheme and host count as written, not as a URL parser folds them.
        QTest::newRow("upper-case scheme and host") << "ZODERIDEZ://CALL/abc" << false << K::call << "";
        QTest::newRow("upper-case scheme") << "ZODERIDEZ://call/abc" << false << K::call << "";
        QTest::newRow("upper-case host") << "zoderidez://Room/r1" << false << K::call << "";
        QTest::newRow("upper-case web host, lower path") << "HTTPS://X.COM/call/abc" << true << K::call << "abc";
        QTest::newRow("user and port around host") << "zoderidez://u@voice:1/r1" << true << K::voiceRoom << "r1";
        QTest::newRow("not a URL") << "zoderidez://call/a b" << false << K::call << "";
        QTest::newRow("nothing") << "https://x.com/" << false << K::call << "";
        // IDs end up in page scripts and link paths: only plain IDs pass.
        QTest::newRow("quote in id") << "zoderidez://call/a'b" << false << K::call << "";
        QTest::newRow("encoded slash in id") << "https://x.com/room/a%2F..%2Fb" << false << K::call << "";
        QTest::newRow("script in id") << "https://x.com/call/%3Cscript%3E" << false << K::call << "";
        QTest::newRow("dot dot") << "zoderidez://room/.." << false << K::call << "";
        // All 129 characters are plain letters, so only the length can make this row fail.
        QTest::newRow("long id") << QStringLiteral("zoderidez://call/") + QString(129, QLatin1Char('a')) << false
                                 << K::call << "";
    }
    void parse()
    {
        QFETCH(QString, url);
        QFETCH(bool, opens);
        QFETCH(DeepLink::Kind, kind);
        QFETCH(QString, id);
        const std::optional<DeepLink::Target> target = DeepLink::parse(url);
        // A mismatch makes QCOMPARE return from the function, so the target is dereferenced below
        // only when it holds a value.
        QCOMPARE(target.has_value(), opens);
        if (opens) {
            QCOMPARE(target->kind, kind);
            QCOMPARE(target->id, id);
        }
    }

    void describeListsSegmentsAndHidesQuery()
    {
        const QString line = DeepLink::describe(QStringLiteral("zoderidez://room/r1/watch?token=secret"));
        // The path list starts after the host, so room appears only as the host, and nothing from
        // the question mark on is left.
        QCOMPARE(line, QStringLiteral("url=zoderidez://room/r1/watch host=room path=[\"r1\", \"watch\"]"));
    }
};

QTEST_GUILESS_MAIN(TestDeepLink)
#include "tst_deeplink.moc"
