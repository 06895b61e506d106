/*
 * Checks how a sound file and an optional still image become a portrait MP4 with H.264 pictures
 * and AAC sound. The tests write their inputs into a per-test home folder, run FloopUploader on
 * them, then read the result back through two helpers: probe() for stream facts and one decoded
 * picture, decodeSound() for the samples. fidelity() turns two decoded sounds into signal-to-noise
 * figures, so the tests can judge the coded sound against its input. The ffmpeg program must be
 * runnable, since some inputs and the one-pass reference are made with it.
 */
#include "AvCodecContext.h"
#include "AvFrame.h"
#include "AvInput.h"
#include "AvPacket.h"
#include "AvResampler.h"
#include "FloopUploader.h"
#include "MediaLures.h"
#include "ProcessRunner.h"
#include "TestHome.h"
#include "TestWav.h"

#include <QImage>
#include <QTemporaryDir>
#include <QTest>
#include <QCoro/QCoroTask>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {
// 16-bit PCM sine, so the assembly has to resample and downmix it.
void writeWav(const QString &path, double seconds, int rate = 48000, int channels = 2)
{
    // Rounded, not truncated: a product such as 12.9 * 48000 may land just under 619200 in
    // floating point, and truncating would then lose a frame.
    const qint64 frames = qint64(std::llround(seconds * rate));
    QByteArray pcm;
    // Two bytes per sample: 0.6 s at 48 kHz stereo is 28800 frames, so 115200 bytes.
    pcm.resize(frames * channels * 2);
    auto *samples = reinterpret_cast<qint16 *>(pcm.data());
    // Both channels get the same sine, so a downmix to mono keeps the tone instead of cancelling
    // it.
    for (qint64 i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            samples[i * channels + c] = qint16(8000 * std::sin(2 * M_PI * 440.0 * double(i) / rate));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(wavFile(pcm, rate, channels));
}

// What the tests ask of a finished file. The defaults are what a caller sees when the file cannot
// be opened or lacks a stream, so check `opened` before trusting the zeros.
struct Probe {
    bool opened = false;
    QString videoCodec, audioCodec;
    int width = 0, height = 0;
    QList<double> videoTimes;      // seconds, as the demuxer presents them
    double videoDuration = 0, audioDuration = 0;
    int sampleRate = 0, channels = 0;
    qint64 audioBitRate = 0;
    QColor firstPicture;           // centre pixel of the first decoded picture
};

// A stream's duration counts ticks of its own time base: 132300 ticks of 1/44100 s are 3.0 s.
double streamSeconds(const AVStream *s) { return double(s->duration) * av_q2d(s->time_base); }

// Reads stream facts from the header, then walks the packets to collect picture times and decode
// one picture. If opening fails the result comes back with `opened` still false.
Probe probe(const QString &path)
{
    Probe p;
    AvInput in;
    QString error;
    if (!in.open(path, AvInput::Kind::Film, &error))
        return p;
    p.opened = true;
    // A negative index means there is no such stream. Packet indexes are never negative, so
    // without video the loop below skips each packet and no decoder is needed.
    const int v = in.firstStream(AVMEDIA_TYPE_VIDEO);
    const int a = in.firstStream(AVMEDIA_TYPE_AUDIO);
    AvCodecContext decoder;
    if (v >= 0) {
        const AVStream *s = in.get()->streams[v];
        p.videoCodec = QString::fromLatin1(avcodec_get_name(s->codecpar->codec_id));
        p.width = s->codecpar->width;
        p.height = s->codecpar->height;
        p.videoDuration = streamSeconds(s);
        decoder = AvCodecContext::openDecoder(s->codecpar, &error);
    }
    if (a >= 0) {
        const AVStream *s = in.get()->streams[a];
        p.audioCodec = QString::fromLatin1(avcodec_get_name(s->codecpar->codec_id));
        p.sampleRate = s->codecpar->sample_rate;
        p.channels = s->codecpar->ch_layout.nb_channels;
        p.audioBitRate = s->codecpar->bit_rate;
        p.audioDuration = streamSeconds(s);
    }
    AvPacket packet;
    AvFrame frame;
    while (in.read(packet) >= 0) {
        if (packet->stream_index != v)
            continue;
        const AVStream *s = in.get()->streams[v];
        p.videoTimes.append(double(packet->pts) * av_q2d(s->time_base));
        // The null packet straight after the first one puts the decoder into draining, so it hands
        // out that picture without waiting for later ones. From then on it refuses further
        // packets, so just one picture is tried.
        if (!p.firstPicture.isValid() && avcodec_send_packet(decoder.get(), packet.get()) >= 0) {
            avcodec_send_packet(decoder.get(), nullptr);
            if (avcodec_receive_frame(decoder.get(), frame.get()) >= 0) {
                // Centre pixel of the 4:2:0 picture, limited-range BT.601.
                const int x = frame->width / 2, y = frame->height / 2;
                // Rows are stepped by linesize, which may be wider than the picture because of
                // padding. The chroma planes have half the size each way: for 1080x1920 the luma
                // sample is at (540, 960) and the chroma samples at (270, 480). Black is stored as
                // Y 16, U 128, V 128, so the offsets bring it to zero.
                const double Y = frame->data[0][y * frame->linesize[0] + x] - 16.0;
                const double U = frame->data[1][(y / 2) * frame->linesize[1] + x / 2] - 128.0;
                const double V = frame->data[2][(y / 2) * frame->linesize[2] + x / 2] - 128.0;
                // Coding loss can push the result a little outside 0 to 255, and QColor is invalid
                // with such a component, which would look as if no picture had been decoded.
                const auto clamp = [](double c) { return std::clamp(int(std::lround(c)), 0, 255); };
                p.firstPicture = QColor(clamp(1.164 * Y + 1.596 * V), clamp(1.164 * Y - 0.392 * U - 0.813 * V),
                                        clamp(1.164 * Y + 2.017 * U));
            }
        }
    }
    // Packets arrive in decoding order, which can differ from presentation order when pictures are
    // reordered. The tests compare against ascending lists.
    std::sort(p.videoTimes.begin(), p.videoTimes.end());
    return p;
}

// A voice-like sound at 44.1 kHz mono: harmonics of a gliding pitch under a
// syllable-rate envelope, never silent, so every stretch has a measurable SNR.
void writeVoiceLikeWav(const QString &path, double seconds)
{
    constexpr int rate = 44100;
    const qint64 frames = qint64(std::llround(seconds * rate));
    // Mono, two bytes per frame. The buffer can start uninitialized because the loop writes each
    // sample.
    QByteArray pcm(frames * 2, Qt::Uninitialized);
    auto *samples = reinterpret_cast<qint16 *>(pcm.data());
    double phase = 0;
    for (qint64 i = 0; i < frames; ++i) {
        const double t = double(i) / rate;
        // The pitch glides between 110 and 220 Hz, so the twelfth harmonic reaches at most 2640
        // Hz, far below half the sample rate.
        const double f0 = 165 + 55 * std::sin(2 * M_PI * t / 3.1);
        // The phase is summed step by step. Computing it as f0 * t would make the pitch swing
        // further and further as t grows, because f0 itself changes.
        phase += 2 * M_PI * f0 / rate;
        double v = 0;
        for (int h = 1; h <= 12; ++h)
            v += std::sin(h * phase) / h;
        // The envelope stays between 0.3 and 1.0. The twelve harmonics sum to at most about 3.1,
        // so the peak is below 5000 * 3.11 = 15550 and cannot overflow 16 bits.
        const double envelope = 0.65 + 0.35 * std::sin(2 * M_PI * 4.3 * t);
        samples[i] = qint16(std::lround(5000 * envelope * v));
    }
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(wavFile(pcm, rate));
}

// The sound of a WAV file as Matroska (16-bit PCM) whose header states
// `statedSeconds` (a length there is only a figure in the header).
void writeMisstatedMatroska(const QString &wav, const QString &path, double statedSeconds)
{
    // The samples stay PCM, so the Matroska file holds the same sound as the WAV and the WAV can
    // serve as the reference.
    const ProcessResult r = ProcessRunner::run(
        QStringLiteral("ffmpeg"),
        {QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-i"),
         wav, QStringLiteral("-c:a"), QStringLiteral("pcm_s16le"), path},
        60000);
    QVERIFY2(r.succeeded(), r.output.constData());
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadWrite));
    QByteArray bytes = f.readAll();
    // The segment's Duration: a big-endian 8-byte float, in milliseconds.
    const qsizetype at = bytes.indexOf(QByteArray("\x44\x89\x88", 3));
    QVERIFY(at > 0);
    quint64 bits = 0;
    const double ms = statedSeconds * 1000;
    std::memcpy(&bits, &ms, sizeof bits);
    // The highest byte goes first, whatever the byte order of the machine: i = 0 shifts by 56, i =
    // 7 by 0. For 40 s the value is 40000.0, whose bytes begin 40 E3 88.
    for (int i = 0; i < 8; ++i)
        bytes[at + 3 + i] = char((bits >> (8 * (7 - i))) & 0xff);
    // Reading left the position at the end. The bytes are written back over themselves at the same
    // length, so no offset inside the file moves.
    QVERIFY(f.seek(0));
    QCOMPARE(f.write(bytes), bytes.size());
}

// The first audio stream of a file as 44.1 kHz mono floats (the encoder's
// priming dropped as the file says).
std::vector<float> decodeSound(const QString &path)
{
    // Stays empty when the file, its audio stream or the decoder cannot be opened. Callers notice
    // this through their checks on the number of samples.
    std::vector<float> out;
    AvInput in;
    QString error;
    if (!in.open(path, AvInput::Kind::Recording, &error))
        return out;
    const int a = in.firstStream(AVMEDIA_TYPE_AUDIO);
    if (a < 0)
        return out;
    AvCodecContext decoder = AvCodecContext::openDecoder(in.get()->streams[a]->codecpar, &error);
    if (decoder.isNull())
        return out;
    AvResampler resampler(AV_SAMPLE_FMT_FLT, 44100, 1);
    // Mono packed floats lie in the first plane, so nb_samples is also the number of floats to
    // append. A conversion that gives no frame adds nothing.
    const auto append = [&](const AVFrame *frame) {
        AvFrame converted = resampler.convert(frame, &error);
        if (!converted.isNull())
            out.insert(out.end(), reinterpret_cast<const float *>(converted->data[0]),
                       reinterpret_cast<const float *>(converted->data[0]) + converted->nb_samples);
    };
    AvPacket packet;
    AvFrame frame;
    // One packet may yield no frame or several, so frames are taken until the decoder has none
    // ready.
    const auto drain = [&]() {
        while (avcodec_receive_frame(decoder.get(), frame.get()) >= 0) {
            append(frame.get());
            frame.unref();
        }
    };
    while (in.read(packet) >= 0) {
        if (packet->stream_index == a && avcodec_send_packet(decoder.get(), packet.get()) >= 0)
            drain();
        packet.unref();
    }
    // The null packet starts draining, which releases frames the decoder still holds. It has to
    // come before the last drain(), or the end of the sound could be missing.
    avcodec_send_packet(decoder.get(), nullptr);
    drain();
    append(nullptr);
    return out;
}

// How closely coded sound follows the input: the SNR over the whole length and
// the worst SNR of any 1,024-sample stretch (where a badly joined seam shows),
// at the alignment within 2,048 samples that fits best.
struct Fidelity {
    double overallDb = 0;
    double worstStretchDb = 0;
};

Fidelity fidelity(const std::vector<float> &input, const std::vector<float> &coded)
{
    // Squared error between input[i] and coded[i + lag] over [from, to), cut off at the input's
    // end. Places outside the coded sound count as silence, so lost sound shows up as noise
    // instead of being skipped.
    const auto error = [&](long lag, size_t from, size_t to) {
        double noise = 0;
        for (size_t i = from; i < std::min(to, input.size()); ++i) {
            const long j = long(i) + lag;
            const double y = j >= 0 && size_t(j) < coded.size() ? coded[size_t(j)] : 0.0;
            noise += (input[i] - y) * (input[i] - y);
        }
        return noise;
    };
    long bestLag = 0;
    double least = -1;
    // Coding and resampling may shift the sound, so the best offset is found first. Each of the
    // 4097 lags is tried on 8192 samples starting one second in, away from the start of the sound;
    // the input must therefore be longer than about 1.2 s for the search to use its full window.
    for (long lag = -2048; lag <= 2048; ++lag) {
        const double noise = error(lag, 44100, 44100 + 8192);
        // The negative start value lets the first lag in; after that a lag must be strictly
        // better, so a tie keeps the earlier one.
        if (least < 0 || noise < least) {
            least = noise;
            bestLag = lag;
        }
    }
    // Ratio of signal to error energy in decibels: an error with a hundredth of the signal's
    // energy gives 20 dB. An exact match has no error to divide by and is given 99.
    const auto snr = [&](size_t from, size_t to) {
        double signal = 0;
        for (size_t i = from; i < std::min(to, input.size()); ++i)
            signal += double(input[i]) * input[i];
        const double noise = error(bestLag, from, to);
        return noise > 0 ? 10 * std::log10(signal / noise) : 99.0;
    };
    Fidelity f;
    f.overallDb = snr(0, input.size());
    // Starts at the figure for an exact match and is lowered by the stretches. An input shorter
    // than 9216 samples (4096 + 4096 + 1024) has no stretch to measure and leaves it at 99.
    f.worstStretchDb = 99;
    // The first and last stretches hold the coder's start and end, alike in both.
    for (size_t from = 4096; from + 4096 + 1024 <= input.size(); from += 1024)
        f.worstStretchDb = std::min(f.worstStretchDb, snr(from, from + 1024));
    return f;
}

// Runs the background coroutine to its end while the event loop keeps turning, so the tests can
// treat it as an ordinary call returning success or failure.
bool assemble(FloopUploader &uploader, const QString &out, const QImage &still, const QString &audio)
{
    return QCoro::waitFor(uploader.createVideoFromAudioInBackground(out, still, audio));
}
} // namespace

class TestVideoAssembly : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls init() and cleanup() around each data row, so every row gets a TestHome of its
    // own and files from one row do not reach the next.
    void init() { m_home = std::make_unique<TestHome>(); }
    void cleanup() { m_home.reset(); }

    void audioAndStillBecomePortraitMp4_data();
    void audioAndStillBecomePortraitMp4();
    void refusedInputs_data();
    void refusedInputs();
    void noAudioFileWritesNothing();
    void lengthMisstated_data();
    void lengthMisstated();
    void wavLengthLeftOpen_data();
    void wavLengthLeftOpen();
    void soundAsCloseAsOnePass_data();
    void soundAsCloseAsOnePass();

private:
    std::unique_ptr<TestHome> m_home;
};

void TestVideoAssembly::audioAndStillBecomePortraitMp4_data()
{
    QTest::addColumn<double>("seconds");
    QTest::addColumn<bool>("withStill");
    QTest::addColumn<QString>("durationLine");
    // Where the pictures are expected: one at zero and one at the last whole second of the sound.
    // So 12.9 s gives 0 and 12, 1.0 s gives 0 and 1, and 0.6 s has no whole second and gives a
    // single picture.
    QTest::addColumn<QList<double>>("pictureTimes");
    QTest::newRow("0.6 s, black") << 0.6 << false << "Audio duration: 0.6s" << QList<double>{0.0};
    QTest::newRow("12.9 s, still") << 12.9 << true << "Audio duration: 12.9s" << QList<double>{0.0, 12.0};
    QTest::newRow("1.0 s, still") << 1.0 << true << "Audio duration: 1.0s" << QList<double>{0.0, 1.0};
}

void TestVideoAssembly::audioAndStillBecomePortraitMp4()
{
    QFETCH(double, seconds);
    QFETCH(bool, withStill);
    QFETCH(QString, durationLine);
    QFETCH(QList<double>, pictureTimes);

    const QString wav = m_home->file(QStringLiteral("voice.wav"));
    const QString mp4 = m_home->file(QStringLiteral("floop.mp4"));
    // Written at 48 kHz stereo, so the 44100 Hz and one channel checked below show that the sound
    // was converted.
    writeWav(wav, seconds);
    {
        QFile old(mp4); // an earlier file at the output path is replaced
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("not a video");
    }
    // Left null in the row without a still; the picture is then expected to be black.
    QImage still;
    if (withStill) {
        still = QImage(FloopUploader::videoWidth, FloopUploader::videoHeight, QImage::Format_ARGB32);
        still.fill(QColor(220, 40, 40));
    }
    FloopUploader uploader;
    QVERIFY(assemble(uploader, mp4, still, wav));

    const Probe p = probe(mp4);
    QVERIFY(p.opened);
    QCOMPARE(p.videoCodec, QStringLiteral("h264"));
    QCOMPARE(p.width, 1080);
    QCOMPARE(p.height, 1920);
    QCOMPARE(p.videoTimes.size(), pictureTimes.size());
    // Times are ticks of the stream's time base turned into seconds, so they are compared with a
    // millisecond of slack.
    for (int i = 0; i < pictureTimes.size(); ++i)
        QVERIFY2(std::abs(p.videoTimes[i] - pictureTimes[i]) < 0.001, qPrintable(QString::number(p.videoTimes[i])));
    QCOMPARE(p.audioCodec, QStringLiteral("aac"));
    QCOMPARE(p.sampleRate, 44100);
    QCOMPARE(p.channels, 1);
    QVERIFY2(p.audioBitRate > 64000 && p.audioBitRate <= 140000, qPrintable(QString::number(p.audioBitRate)));
    // An AAC frame is 1024 samples, about 23 ms at 44.1 kHz, so 0.03 s leaves room for one frame
    // of padding but not for two.
    QVERIFY2(std::abs(p.audioDuration - seconds) < 0.03, qPrintable(QString::number(p.audioDuration)));
    // The picture is held for the whole sound.
    QVERIFY2(std::abs(p.videoDuration - seconds) < 0.03, qPrintable(QString::number(p.videoDuration)));
    QVERIFY(p.firstPicture.isValid());
    if (withStill) {
        // The still is (220, 40, 40), but the trip through YUV and lossy coding shifts colours, so
        // the test asks for clearly red and not for the exact value.
        QVERIFY(p.firstPicture.red() > 180 && p.firstPicture.green() < 80 && p.firstPicture.blue() < 80);
    } else {
        QVERIFY(p.firstPicture.red() < 20 && p.firstPicture.green() < 20 && p.firstPicture.blue() < 20);
    }

    const QStringList logs = uploader.logs();
    const qint64 size = QFileInfo(mp4).size();
    QCOMPARE(logs.first(), durationLine);
    // The log is compared line by line in order: the duration first, then these three, then the
    // sound and the finished file.
    QCOMPARE(logs.mid(1, 3), (QStringList{QStringLiteral("Writer + Reader started"),
                                         QStringLiteral("Writing video frames..."), QStringLiteral("Video frames done")}));
    QVERIFY(logs.at(4).startsWith(QStringLiteral("Audio done: ")));
    // Split at spaces, field 2 is the number after "Audio done:". toInt() gives 0 for something
    // that is not a number, so such text fails here too.
    QVERIFY(logs.at(4).section(QLatin1Char(' '), 2, 2).toInt() > 0);
    // Whole kilobytes, rounded down: a file of 150000 bytes is reported as 146KB.
    QCOMPARE(logs.at(5), QStringLiteral("MP4 created: floop.mp4 (%1KB)").arg(size / 1024));
    QCOMPARE(logs.size(), 6);
}

void TestVideoAssembly::refusedInputs_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QStringList>("expectedLogs");
    // The file has a readable length, so it passes the duration check and is refused later, for
    // having no sound.
    QTest::newRow("video only") << "video" << QStringList{QStringLiteral("Audio duration: 1.0s"),
                                                          QStringLiteral("No audio track in temp file")};
    QTest::newRow("not media") << "text" << QStringList{QStringLiteral("Audio duration: 0.0s"),
                                                        QStringLiteral("Invalid audio duration")};
    QTest::newRow("missing") << "missing" << QStringList{QStringLiteral("Audio duration: 0.0s"),
                                                         QStringLiteral("Invalid audio duration")};
    // A playlist or a manifest is no sound of its own: the file it names is
    // never read in its place.
    QTest::newRow("HLS playlist") << "hls" << QStringList{QStringLiteral("Audio duration: 0.0s"),
                                                          QStringLiteral("Invalid audio duration")};
    QTest::newRow("DASH manifest") << "dash" << QStringList{QStringLiteral("Audio duration: 0.0s"),
                                                            QStringLiteral("Invalid audio duration")};
    // The sound itself is good here; the refusal comes when the output is to be created.
    QTest::newRow("output folder missing") << "no folder" << QStringList{QStringLiteral("Audio duration: 2.0s"),
                                                                          QStringLiteral("Can't create asset writer")};
}

void TestVideoAssembly::refusedInputs()
{
    QFETCH(QString, kind);
    QFETCH(QStringList, expectedLogs);
    // The name stays input.mp4 whatever is written into it. The "missing" kind matches none of the
    // branches below, so for that row the file is never created.
    const QString input = m_home->file(QStringLiteral("input.mp4"));
    if (kind == QLatin1String("video")) {
        const ProcessResult r = ProcessRunner::run(
            QStringLiteral("ffmpeg"),
            {QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
             QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
             QStringLiteral("color=c=blue:s=64x64:d=1"), QStringLiteral("-c:v"), QStringLiteral("mpeg4"), input},
            60000);
        QVERIFY2(r.succeeded(), r.output.constData());
    } else if (kind == QLatin1String("no folder")) {
        writeWav(input, 2.0);
        FloopUploader uploader;
        // This row ends in its own branch: its output path has no folder, so the check below that
        // an earlier file survives cannot be made.
        QVERIFY(!assemble(uploader, m_home->file(QStringLiteral("missing/out.mp4")), QImage(), input));
        QCOMPARE(uploader.logs(), expectedLogs);
        return;
    } else if (kind == QLatin1String("hls") || kind == QLatin1String("dash")) {
        // A real tone is placed at the path the playlist or manifest names. Were that reference
        // followed, a sound would be found and the expected 0.0s line would not appear.
        const QString own = m_home->file(QStringLiteral("Music/private.m4a"));
        QVERIFY(writePrivateTone(own));
        // Closed at the end of this branch, so the text is on disk before the uploader opens it.
        QFile f(input);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(kind == QLatin1String("hls") ? hlsPlaylistNaming(own) : dashManifestNaming(own));
    } else if (kind == QLatin1String("text")) {
        QFile f(input);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("hello, this is not a sound\n");
    }
    const QString mp4 = m_home->file(QStringLiteral("out.mp4"));
    {
        QFile old(mp4); // refused before the output is touched
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("earlier file");
    }
    FloopUploader uploader;
    QVERIFY(!assemble(uploader, mp4, QImage(), input));
    QCOMPARE(uploader.logs(), expectedLogs);
    // A refusal must leave the earlier output byte for byte as it was.
    QFile old(mp4);
    QVERIFY(old.open(QIODevice::ReadOnly));
    QCOMPARE(old.readAll(), QByteArray("earlier file"));
}

void TestVideoAssembly::noAudioFileWritesNothing()
{
    FloopUploader uploader;
    const QString mp4 = m_home->file(QStringLiteral("none.mp4"));
    // With no sound given at all, the call fails before its first log line, unlike an unreadable
    // file, which still logs a duration of 0.0s.
    QVERIFY(!uploader.createVideoFromAudio({}, std::nullopt, mp4, QImage(), std::nullopt));
    QVERIFY(!QFile::exists(mp4));
    QVERIFY(uploader.logs().isEmpty());
}

void TestVideoAssembly::lengthMisstated_data()
{
    // The first figure is what the header will claim, the second how much sound there really is.
    QTest::addColumn<double>("statedSeconds");
    QTest::addColumn<double>("seconds");
    QTest::addColumn<QString>("durationLine");
    QTest::addColumn<QList<double>>("pictureTimes");
    // Pieces are planned from the stated length: those past the sound's end
    // add nothing, and sound past the stated end goes with the last.
    QTest::newRow("stated longer") << 40.0 << 8.0 << "Audio duration: 40.0s" << QList<double>{0.0, 40.0};
    QTest::newRow("stated shorter") << 2.0 << 8.0 << "Audio duration: 2.0s" << QList<double>{0.0, 2.0};
    // The sample store is sized from the stated length: far more sound than
    // that is still all kept.
    QTest::newRow("stated far shorter") << 2.0 << 40.0 << "Audio duration: 2.0s" << QList<double>{0.0, 2.0};
}

// A file whose header misstates its length: the pictures follow the stated
// length, the sound is all the file holds.
void TestVideoAssembly::lengthMisstated()
{
    QFETCH(double, statedSeconds);
    QFETCH(double, seconds);
    QFETCH(QString, durationLine);
    QFETCH(QList<double>, pictureTimes);
    const QString wav = m_home->file(QStringLiteral("voice.wav"));
    const QString mka = m_home->file(QStringLiteral("voice.mka"));
    const QString mp4 = m_home->file(QStringLiteral("floop.mp4"));
    // The WAV is needed twice: as the source of the Matroska file and, further down, as the
    // reference for the decoded sound.
    writeVoiceLikeWav(wav, seconds);
    writeMisstatedMatroska(wav, mka, statedSeconds);
    FloopUploader uploader;
    QVERIFY(assemble(uploader, mp4, QImage(), mka));
    QCOMPARE(uploader.logs().first(), durationLine);
    const Probe p = probe(mp4);
    // The whole list is compared, so a missing or extra picture fails as well as a wrong time.
    // With 40 s stated and 8 s of sound, the second picture still belongs at 40.
    QCOMPARE(p.videoTimes, pictureTimes);
    QVERIFY2(std::abs(p.audioDuration - seconds) < 0.03, qPrintable(QString::number(p.audioDuration)));
    const std::vector<float> input = decodeSound(wav);
    const std::vector<float> ours = decodeSound(mp4);
    // Less than one AAC frame of difference in length, so no piece of the sound was lost or
    // doubled.
    QVERIFY2(std::abs(double(ours.size()) - double(input.size())) < 1024, qPrintable(QString::number(ours.size())));
    const Fidelity f = fidelity(input, ours);
    // These are fixed floors: error energy below a hundredth of the signal overall, and below a
    // tenth in the worst stretch.
    QVERIFY2(f.overallDb > 20 && f.worstStretchDb > 10, qPrintable(QString::number(f.overallDb)));
}

void TestVideoAssembly::wavLengthLeftOpen_data()
{
    QTest::addColumn<quint32>("statedBytes");
    // What a recorder leaves when it stops before it finishes the header.
    QTest::newRow("size zero") << quint32(0);
    QTest::newRow("size unknown") << quint32(0xffffffff);
}

// A WAV whose header does not give its length is measured by reading it: the
// duration is the sound's, not "invalid".
void TestVideoAssembly::wavLengthLeftOpen()
{
    QFETCH(quint32, statedBytes);
    const QString wav = m_home->file(QStringLiteral("voice.wav"));
    const QString mp4 = m_home->file(QStringLiteral("floop.mp4"));
    writeWav(wav, 3.0, 44100, 1);
    QFile f(wav);
    QVERIFY(f.open(QIODevice::ReadWrite));
    // Finds the data chunk's ID; its size field is the four bytes right after it, hence the seek
    // to data + 4.
    const qint64 data = f.readAll().indexOf("data");
    QVERIFY(data > 0);
    QVERIFY(f.seek(data + 4));
    // WAV sizes are little-endian, so the lowest byte goes first. Just this field is overwritten;
    // the samples behind it stay.
    const char size[4] = {char(statedBytes & 0xff), char((statedBytes >> 8) & 0xff), char((statedBytes >> 16) & 0xff),
                          char(statedBytes >> 24)};
    QCOMPARE(f.write(size, 4), qint64(4));
    // Must be closed here: f lives until the end of the test, and buffered bytes might otherwise
    // not be on disk when the uploader reads the file.
    f.close();
    FloopUploader uploader;
    QVERIFY(assemble(uploader, mp4, QImage(), wav));
    QCOMPARE(uploader.logs().first(), QStringLiteral("Audio duration: 3.0s"));
    const Probe p = probe(mp4);
    QCOMPARE(p.videoTimes, (QList<double>{0.0, 3.0}));
    QVERIFY2(std::abs(p.audioDuration - 3.0) < 0.03, qPrintable(QString::number(p.audioDuration)));
}

void TestVideoAssembly::soundAsCloseAsOnePass_data()
{
    QTest::addColumn<double>("seconds");
    QTest::addColumn<QList<qint64>>("seams"); // empty: as the threads split it
    QTest::newRow("32 s") << 32.0 << QList<qint64>();
    // More than the encoders hold at once: stretches are taken one after
    // another and the samples behind them dropped.
    QTest::newRow("130 s") << 130.0 << QList<qint64>();
    // Layouts a busy machine made, each once in about fifty runs: the last
    // piece's encoder starts late in the sound, so its rate control has seen
    // other frames than one pass's when it reaches the last seconds.
    QTest::newRow("130 s, last piece from 5420")
        << 130.0 << QList<qint64>{1205, 1292, 2584, 3876, 5168, 5420};
    QTest::newRow("130 s, last piece from 5444") << 130.0 << QList<qint64>{1292, 2584, 3876, 5168, 5444};
}

// The sound is coded in pieces on several threads; joined, it must follow the
// input as closely as one encoder with the same settings over the whole file,
// at the seams as well.
void TestVideoAssembly::soundAsCloseAsOnePass()
{
    QFETCH(double, seconds);
    QFETCH(QList<qint64>, seams);
    const QString wav = m_home->file(QStringLiteral("voice.wav"));
    const QString mp4 = m_home->file(QStringLiteral("floop.mp4"));
    const QString onePass = m_home->file(QStringLiteral("one-pass.m4a"));
    writeVoiceLikeWav(wav, seconds);
    // Without seams the sound takes the uploader's usual background path. With seams muxToVideo()
    // is called directly, so the layout is the same on each run and does not depend on how busy
    // the machine is.
    if (seams.isEmpty()) {
        FloopUploader uploader;
        QVERIFY(assemble(uploader, mp4, QImage(), wav));
    } else {
        QVERIFY(FloopUploader::muxToVideo(wav, mp4, QImage(), nullptr, seams));
    }
    // The reference gets the whole sound in one go. Noise substitution (aac_pns) is off because it
    // replaces noise-like bands with generated noise, which would lower a figure that compares
    // waveforms.
    const ProcessResult r = ProcessRunner::run(
        QStringLiteral("ffmpeg"),
        {QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-i"),
         wav, QStringLiteral("-c:a"), QStringLiteral("aac"), QStringLiteral("-b:a"), QStringLiteral("128k"),
         QStringLiteral("-aac_pns"), QStringLiteral("0"), QStringLiteral("-ar"), QStringLiteral("44100"),
         QStringLiteral("-ac"), QStringLiteral("1"), onePass},
        120000);
    QVERIFY2(r.succeeded(), r.output.constData());

    const std::vector<float> input = decodeSound(wav);
    const std::vector<float> ours = decodeSound(mp4);
    const std::vector<float> reference = decodeSound(onePass);
    // Guards against comparing empty decodes: for 32 s more than 1367100 samples are required.
    QVERIFY(input.size() > 44100 * (seconds - 1));
    QVERIFY2(std::abs(double(ours.size()) - double(input.size())) < 1024, qPrintable(QString::number(ours.size())));
    // Both files are measured against the same input, each at its own best alignment, so a
    // different encoder delay does not count as noise.
    const Fidelity a = fidelity(input, ours);
    const Fidelity b = fidelity(input, reference);
    const QString figures = QStringLiteral("ours %1 dB (worst stretch %2 dB), one pass %3 dB (worst stretch %4 dB)")
                                .arg(a.overallDb, 0, 'f', 2).arg(a.worstStretchDb, 0, 'f', 2)
                                .arg(b.overallDb, 0, 'f', 2).arg(b.worstStretchDb, 0, 'f', 2);
    qInfo("%s", qPrintable(figures));
    // The limits follow the reference and are not fixed figures. If one pass reaches 25 dB with a
    // worst stretch of 15 dB, the joined sound needs at least 24.7 dB and 12 dB.
    QVERIFY2(a.overallDb >= b.overallDb - 0.3, qPrintable(figures));
    QVERIFY2(a.worstStretchDb >= b.worstStretchDb - 3.0, qPrintable(figures));
}

// Supplies the application object that the event loop in assemble() needs. The moc file is
// included after it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestVideoAssembly)
#include "tst_video_assembly.moc"
