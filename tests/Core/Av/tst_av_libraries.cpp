#include "AvLibraries.h"
#include "MappedLibraries.h"

#include <QTest>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

class TestAvLibraries : public QObject {
    Q_OBJECT
private slots:
    // A program that has not called FFmpeg has not loaded it; the first call
    // loads it and works as a linked call would.
    void ffmpegLoadsWithTheFirstCall()
    {
        QVERIFY(!avLibraries().isLoaded());
        QVERIFY(!isMapped("libavutil"));
        QVERIFY(!isMapped("libavcodec"));

        AVFrame *frame = av_frame_alloc();
        QVERIFY(frame);
        QVERIFY(avLibraries().isLoaded());
        QVERIFY(isMapped("libavutil"));
        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = 64;
        frame->height = 48;
        QCOMPARE(av_frame_get_buffer(frame, 0), 0);
        av_frame_free(&frame);
        QVERIFY(!frame);

        const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        QVERIFY(codec);
        QCOMPARE(QByteArray(avcodec_get_name(AV_CODEC_ID_H264)), QByteArray("h264"));
        QVERIFY(isMapped("libavcodec"));
        QString error;
        QVERIFY(avLibraries().load(&error));
        QVERIFY(error.isEmpty());
    }
};

QTEST_APPLESS_MAIN(TestAvLibraries)
#include "tst_av_libraries.moc"
