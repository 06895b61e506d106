/*
 * Feeds lists of holes, each a start and a length, to PageHoles::forPiece at 48000 and compares
 * the shortened list with the expected one.
 */
#include "PageHoles.h"

#include <QtTest>

using Holes = QList<PageHoles::Hole>;
// Lets QTest carry the list as a column type.
Q_DECLARE_METATYPE(Holes)

// A page's holes cost the writer a move of the sound each: at most one a piece.
class TestPageHoles : public QObject {
    Q_OBJECT
private slots:
    void atMostOneMoveAPiece_data()
    {
        QTest::addColumn<Holes>("said");
        QTest::addColumn<Holes>("taken");
        QTest::newRow("none") << Holes{} << Holes{};
        QTest::newRow("one real hole") << Holes{{2400, 4800}} << Holes{{2400, 4800}};
        // At 48000 a hole counts from 4800, a tenth of a second; 4799 is dropped.
        QTest::newRow("shorter than the page's threshold") << Holes{{2400, 4799}} << Holes{};
        QTest::newRow("one-frame holes, any number")
            << [] {
                   Holes many;
                   for (int i = 0; i < 100000; ++i)
                       many.append({i, 1});
                   return many;
               }()
            << Holes{};
        // The lengths add up, 4800 + 9600 = 14400, placed at the first start.
        QTest::newRow("two real holes merged at the first")
            << Holes{{1000, 4800}, {30000, 9600}} << Holes{{1000, 14400}};
        QTest::newRow("short ones among real ones left out")
            << Holes{{10, 1}, {1000, 4800}, {1200, 2}, {30000, 9600}} << Holes{{1000, 14400}};
        // A negative length at 0 is a lead cut: the first, -2400, stays beside the merged hole and
        // -100 goes.
        QTest::newRow("the first sound's lead cut kept, once")
            << Holes{{0, -2400}, {0, -100}, {5000, 4800}} << Holes{{0, -2400}, {5000, 4800}};
        QTest::newRow("a lead cut only at the start") << Holes{{10, -2400}} << Holes{};
    }
    void atMostOneMoveAPiece()
    {
        QFETCH(Holes, said);
        QFETCH(Holes, taken);
        QCOMPARE(PageHoles::forPiece(said, 48000), taken);
    }
};

QTEST_GUILESS_MAIN(TestPageHoles)
#include "tst_page_holes.moc"
