#include "LargeBuffer.h"

#include <QTest>

// Long recordings are decoded a slice at a time: the result must be what
// decoding the whole text at once gives, across slice boundaries too.
class TestLargeBuffer : public QObject {
    Q_OBJECT
private slots:
    void decodesLikeTheWholeText_data();
    void decodesLikeTheWholeText();
    void releaseEmptiesTheBuffer();
};

void TestLargeBuffer::decodesLikeTheWholeText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QByteArray bytes(12 << 20, Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 131 % 251);
    const QString longText = QString::fromLatin1(bytes.toBase64());
    QTest::newRow("empty") << QString() << true;
    QTest::newRow("short, padded") << QStringLiteral("aGk=") << true;
    QTest::newRow("long, several slices") << longText << true;
    QTest::newRow("long, padded end") << QString::fromLatin1(bytes.left(bytes.size() - 1).toBase64()) << true;
    QString padded = longText;
    padded[(4 << 20) - 1] = QLatin1Char('=');
    QTest::newRow("padding inside, in an earlier slice") << padded << false;
    QString foreign = longText;
    foreign[(8 << 20) + 5] = QChar(0x00e9);
    QTest::newRow("non-ASCII in a later slice") << foreign << false;
    QString spaced = longText;
    spaced[10] = QLatin1Char(' ');
    QTest::newRow("a space") << spaced << false;
}

void TestLargeBuffer::decodesLikeTheWholeText()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    const std::optional<QByteArray> sliced = LargeBuffer::decodeBase64(text);
    const QByteArray::FromBase64Result whole =
        QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    QCOMPARE(bool(sliced), valid);
    QCOMPARE(bool(whole), valid);
    if (valid)
        QVERIFY(*sliced == whole.decoded);
    // Decoded into the text's own memory (keeping no more of it than the
    // result needs), from a text that starts inside its memory, and from a
    // text another holder still shares (that copy must stay as it was).
    if (text.size() % 4 == 0) {
        const QByteArray latin1 = text.toLatin1();
        const std::optional<QByteArray> inPlace = LargeBuffer::decodeBase64InPlace(QByteArray(latin1.constData(), latin1.size()));
        QByteArray offset = "AAAA" + latin1;
        offset.remove(0, 4);
        const std::optional<QByteArray> fromOffset = LargeBuffer::decodeBase64InPlace(std::move(offset));
        QByteArray shared = latin1;
        const std::optional<QByteArray> fromShared = LargeBuffer::decodeBase64InPlace(std::move(shared));
        QCOMPARE(bool(inPlace), valid);
        QCOMPARE(bool(fromOffset), valid);
        QCOMPARE(bool(fromShared), valid);
        QVERIFY(latin1 == text.toLatin1());
        if (valid) {
            QVERIFY(*inPlace == whole.decoded);
            QVERIFY(*fromOffset == whole.decoded);
            QVERIFY(*fromShared == whole.decoded);
            QCOMPARE(inPlace->capacity(), inPlace->size());
        }
    }
}

void TestLargeBuffer::releaseEmptiesTheBuffer()
{
    QByteArray bytes(64 << 20, 'x');
    LargeBuffer::release(bytes);
    QVERIFY(bytes.isEmpty());
    // Memory another holder still shares is left alone.
    QString text(40 << 20, QLatin1Char('y'));
    const QString other = text;
    LargeBuffer::release(text);
    QVERIFY(text.isEmpty());
    QCOMPARE(other.size(), qsizetype(40) << 20);
    QCOMPARE(other.back(), QLatin1Char('y'));
}

QTEST_GUILESS_MAIN(TestLargeBuffer)
#include "tst_large_buffer.moc"
