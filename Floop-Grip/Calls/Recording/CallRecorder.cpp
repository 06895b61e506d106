#include "CallRecorder.h"

#include "AtomicFile.h"
#include "AvBackground.h"
#include "AvCodecContext.h"
#include "AvError.h"
#include "AvFrame.h"
#include "AvInput.h"
#include "AvOutput.h"
#include "AvPacket.h"
#include "AvResampler.h"
#include "AvAudioFifo.h"
#include "FragmentedFilm.h"
#include "Log.h"
#include "PageSoundWriter.h"
#include "Paths.h"
#include "RecentRecordingList.h"
#include "RecordingRecovery.h"
#include "RegularFile.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImageWriter>
#include <QScreen>
#include <QWidget>
#include <cmath>
#include <limits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace {
constexpr int kAudioRate = 48000;
constexpr int kAudioChannels = 2;
constexpr long long kAudioBitRate = 192000;

// Runs `work` on the GUI thread after what is already queued there.
void runOnMainThread(std::function<void()> work)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
}

// The audio side of a join: decode, convert, re-encode as AAC in encoder-sized
// frames.
struct AudioJoin {
    AvInput input;
    int index = -1;
    AvCodecContext decoder;
    AvCodecContext encoder;
    AVStream *stream = nullptr;
    std::unique_ptr<AvResampler> resampler;
    std::unique_ptr<AvAudioFifo> fifo;
    long long samplesWritten = 0;
    // Silence still to go before the sound: where the sound begins in the film.
    long long leadSamples = 0;
    bool done = false;

    double time() const { return double(samplesWritten) / kAudioRate; }

    bool drain(AvOutput &out, bool all, QString *error)
    {
        const int frameSize = encoder->frame_size > 0 ? encoder->frame_size : 1024;
        while (fifo->size() >= frameSize || (all && fifo->size() > 0)) {
            AvFrame frame = fifo->read(std::min(frameSize, fifo->size()), error);
            if (frame.isNull() || !error->isEmpty())
                return false;
            frame->pts = samplesWritten;
            samplesWritten += frame->nb_samples;
            if (!out.encode(encoder, stream, frame.get(), error))
                return false;
        }
        return true;
    }

    bool push(AvOutput &out, const AVFrame *decoded, QString *error)
    {
        AvFrame converted = resampler->convert(decoded, error);
        if (converted.isNull() || !error->isEmpty())
            return false;
        if (converted->nb_samples > 0 && !fifo->write(converted.get(), error))
            return false;
        return drain(out, false, error);
    }

    // Takes every frame the decoder has ready.
    bool takeDecoded(AvOutput &out, QString *error)
    {
        AvFrame decoded;
        for (;;) {
            const int rc = avcodec_receive_frame(decoder.get(), decoded.get());
            if (rc < 0)
                return true;
            const bool ok = push(out, decoded.get(), error);
            decoded.unref();
            if (!ok)
                return false;
        }
    }

    // Ends the stream: the decoder's and converter's rest, the short last
    // frame, the encoder's delay.
    void close(AvOutput &out)
    {
        QString error;
        avcodec_send_packet(decoder.get(), nullptr);
        if (takeDecoded(out, &error)) {
            AvFrame rest = resampler->convert(nullptr, &error);
            if (!rest.isNull() && error.isEmpty() && (rest->nb_samples == 0 || fifo->write(rest.get(), &error)))
                drain(out, true, &error);
        }
        QString flushError;
        out.encode(encoder, stream, nullptr, &flushError);
        done = true;
    }

    // A second of the lead's silence at a time, so the film stays interleaved.
    bool lead(AvOutput &out, QString *error)
    {
        const int samples = int(std::min<long long>(leadSamples, kAudioRate));
        AVChannelLayout layout;
        av_channel_layout_default(&layout, kAudioChannels);
        AvFrame silence = AvFrame::audio(AV_SAMPLE_FMT_FLTP, layout, kAudioRate, samples);
        if (silence.isNull())
            return false;
        av_samples_set_silence(silence->extended_data, 0, samples, kAudioChannels, AV_SAMPLE_FMT_FLTP);
        leadSamples -= samples;
        return fifo->write(silence.get(), error) && drain(out, false, error);
    }

    // The sound already encoded while it was recorded: its packets are
    // copied, later by the lead, instead of encoding it all again.
    bool copying = false;
    AVRational copiedTimeBase{1, kAudioRate};

    void copyStep(AvOutput &out)
    {
        AvPacket packet;
        for (;;) {
            if (input.read(packet) < 0) {
                done = true;
                return;
            }
            if (packet->stream_index == index)
                break;
        }
        av_packet_rescale_ts(packet.get(), copiedTimeBase, stream->time_base);
        const int64_t lead = av_rescale_q(leadSamples, AVRational{1, kAudioRate}, stream->time_base);
        if (packet->pts != AV_NOPTS_VALUE)
            packet->pts += lead;
        if (packet->dts != AV_NOPTS_VALUE)
            packet->dts += lead;
        if (packet->pts != AV_NOPTS_VALUE)
            samplesWritten = std::max<long long>(
                samplesWritten,
                av_rescale_q(packet->pts + packet->duration, stream->time_base, AVRational{1, kAudioRate}));
        packet->stream_index = stream->index;
        packet->pos = -1;
        if (av_interleaved_write_frame(out.get(), packet.get()) < 0)
            done = true;
    }

    // One packet further; closes the stream at its end or an error.
    void step(AvOutput &out)
    {
        if (copying) {
            copyStep(out);
            return;
        }
        AvPacket packet;
        QString error;
        if (leadSamples > 0) {
            if (!lead(out, &error)) {
                QString flushError;
                out.encode(encoder, stream, nullptr, &flushError);
                done = true;
            }
            return;
        }
        const int rc = input.read(packet);
        if (rc < 0) {
            close(out);
            return;
        }
        if (packet->stream_index != index)
            return;
        if (avcodec_send_packet(decoder.get(), packet.get()) < 0 || !takeDecoded(out, &error)) {
            QString flushError;
            out.encode(encoder, stream, nullptr, &flushError);
            done = true;
        }
    }
};

// Opens the sound encoded as it was recorded for copying; false when it
// cannot be (the WAV is encoded instead).
bool openEncodedAudio(AudioJoin &audio, const QString &encodedPath, AvOutput &out)
{
    QString error;
    RegularFile file;
    if (!file.open(encodedPath) || !audio.input.open(file.pinnedPath(), AvInput::Kind::EncodedSound, &error))
        return false;
    audio.index = audio.input.firstStream(AVMEDIA_TYPE_AUDIO);
    if (audio.index < 0)
        return false;
    const AVStream *in = audio.input.get()->streams[audio.index];
    if (in->codecpar->codec_id != AV_CODEC_ID_AAC)
        return false;
    audio.stream = avformat_new_stream(out.get(), nullptr);
    if (!audio.stream || avcodec_parameters_copy(audio.stream->codecpar, in->codecpar) < 0)
        return false;
    audio.stream->codecpar->codec_tag = 0;
    audio.stream->time_base = AVRational{1, in->codecpar->sample_rate > 0 ? in->codecpar->sample_rate : kAudioRate};
    audio.copiedTimeBase = in->time_base;
    audio.copying = true;
    return true;
}

// Opens the audio side; false leaves the join silent.
bool openAudio(AudioJoin &audio, const QString &audioPath, AvOutput &out)
{
    QString error;
    RegularFile file;
    if (!file.open(audioPath) || !audio.input.open(file.pinnedPath(), AvInput::Kind::Wav, &error))
        return false;
    audio.index = audio.input.firstStream(AVMEDIA_TYPE_AUDIO);
    if (audio.index < 0)
        return false;
    audio.decoder = AvCodecContext::openDecoder(audio.input.get()->streams[audio.index]->codecpar, &error);
    if (audio.decoder.isNull())
        return false;
    audio.encoder = AvCodecContext::encoder("aac", &error);
    if (audio.encoder.isNull())
        return false;
    audio.encoder->sample_rate = kAudioRate;
    audio.encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&audio.encoder->ch_layout, kAudioChannels);
    audio.encoder->bit_rate = kAudioBitRate;
    audio.encoder->time_base = AVRational{1, kAudioRate};
    if (out.needsGlobalHeader())
        audio.encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (!audio.encoder.open(&error))
        return false;
    audio.stream = out.addStream(audio.encoder, &error);
    if (!audio.stream)
        return false;
    audio.resampler = std::make_unique<AvResampler>(AV_SAMPLE_FMT_FLTP, kAudioRate, kAudioChannels);
    audio.fifo = std::make_unique<AvAudioFifo>(AV_SAMPLE_FMT_FLTP, kAudioRate, kAudioChannels);
    return true;
}

// Packets of the first stream of `type` in the plain file at `path`, read
// through once without decoding; -1 when it cannot be read. `reordered` is
// set when a packet is shown at another time than it is decoded.
qint64 countPackets(const QString &path, AvInput::Kind kind, AVMediaType type, bool *reordered = nullptr)
{
    RegularFile file;
    AvInput input;
    QString error;
    if (!file.open(path) || !input.open(file.pinnedPath(), kind, &error))
        return -1;
    const int index = input.firstStream(type);
    if (index < 0)
        return -1;
    AvPacket packet;
    qint64 count = 0;
    while (input.read(packet) >= 0) {
        if (packet->stream_index != index)
            continue;
        ++count;
        if (reordered && packet->pts != packet->dts)
            *reordered = true;
    }
    return count;
}

// The most an ordinary index of `pictures` and `soundFrames` takes as the
// muxer writes it, into a film of about `bytes`: each picture's size, time
// and sync mark (and its shown time where pictures are reordered), each
// sound frame's size (they all last alike), and per chunk its place (32-bit
// while the film stays far below 4 GB) and a run of its sample count. A
// chunk is a run of one track's samples, which the interleaving by time ends
// at each sample of the other track (a track has at most one more chunk than
// the other has samples) and the muxer at each megabyte. The boxes around
// the tables are the base.
qint64 indexBound(qint64 pictures, bool reordered, qint64 soundFrames, qint64 bytes)
{
    constexpr qint64 base = 8 * 1024;
    constexpr qint64 chunkMost = 1 << 20;
    const int offsetBytes = bytes < (qint64(3) << 30) ? 4 : 8;
    const qint64 chunks =
        std::min(pictures, soundFrames + 1) + std::min(soundFrames, pictures + 1) + 2 + bytes / chunkMost;
    return base + pictures * (4 + 8 + 4 + (reordered ? 8 : 0)) + soundFrames * 4 + chunks * (12 + offsetBytes);
}
} // namespace

CallRecorder::CallRecorder(QObject *parent)
    : CallRecorder(Timing{}, parent)
{
}

CallRecorder::CallRecorder(Timing timing, QObject *parent)
    : QObject(parent)
    , m_timing(timing)
{
    // Qt may give the window a new native id while it is filmed (a web view
    // switching it to GL): the capture thread follows the current one.
    m_windowWatch.setInterval(windowWatchMs);
    connect(&m_windowWatch, &QTimer::timeout, this, [this] {
        if (m_capture && m_targetWindow) {
            if (const WId id = m_targetWindow->internalWinId())
                m_capture->setWindow(quint32(id));
        }
    });
    m_captureTimer.setSingleShot(true);
    m_captureTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_captureTimer, &QTimer::timeout, this, [this] {
        captureFrame();
        scheduleNextTick();
    });
}

CallRecorder::~CallRecorder()
{
    if (m_setUpThread.joinable())
        m_setUpThread.join();
    // The capture goes before the writer it hands its pictures to.
    m_setUp.reset();
    m_capture.reset();
}

std::optional<QString> CallRecorder::start(QWidget *window, const std::function<void()> &atTimeZero, qint64 beganAtMs)
{
    if (m_writer)
        return std::nullopt;
    if (m_setUpThread.joinable())
        m_setUpThread.join(); // the last film's, ended already
    m_targetWindow = window;

    const QString folder = RecentRecordingList::makeRecordingFolder();
    m_callsDir = folder;
    const QString videoOnly = folder + QStringLiteral("/video_only.mp4");
    const QString finalOutput = folder + QStringLiteral("/video.mp4");
    QFile::remove(videoOnly);
    QFile::remove(finalOutput);

    // The film is written under a name no list takes until it is whole.
    auto writer = std::make_unique<CallVideoWriter>(m_timing.writerPace);
    QString error;
    if (!writer->create(AtomicFile::partName(videoOnly), &error))
        return std::nullopt;
    // The page's sound is written beside the film under this name (a call's
    // and a room's alike) as it comes.
    writer->followSound(AtomicFile::partName(folder + QStringLiteral("/audio.wav")));

    m_writer = std::move(writer);
    m_videoOnlyPath = videoOnly;
    m_finalOutputPath = finalOutput;
    m_frameCount = 0;
    m_showsAnything = false;
    m_content = FilmContent();
    m_lastFrameTime = -1;
    m_thumbnailImage = QImage();
    m_ticks = 0;
    m_capture.reset();
    const bool onX = window && QGuiApplication::platformName() == QLatin1String("xcb");
    const quint32 windowId = onX ? quint32(window->winId()) : 0;

    // The film's time begins at the press, right after what the caller starts
    // with it (the page's recording, whose sound is placed by its own stamp
    // against this one): nothing else comes between the two.
    if (atTimeZero)
        atTimeZero();
    m_clock.start();
    m_startedAtMs = QDateTime::currentMSecsSinceEpoch();
    m_aheadNs = 0;
    if (beganAtMs > 0 && beganAtMs <= m_startedAtMs && m_startedAtMs - beganAtMs <= m_timing.latestHeardStartMs) {
        m_aheadNs = (m_startedAtMs - beganAtMs) * 1000000;
        m_startedAtMs = beganAtMs;
    }
    // Starting threads and reaching the X server can each wait a while on a
    // busy machine: a thread of its own starts the writer and opens the
    // capture, which takes its pictures on the film's clock from then on.
    const quint64 serial = ++m_serial;
    auto setUp = std::make_shared<SetUp>();
    m_setUp = setUp;
    CallVideoWriter *filmWriter = m_writer.get();
    const QElapsedTimer clock = m_clock;
    const qint64 aheadNs = m_aheadNs;
    m_setUpThread = std::thread([this, setUp, filmWriter, windowId, clock, aheadNs, serial] {
        filmWriter->startWriting();
        if (windowId) {
            setUp->capture = CallRecorderCapture::open(windowId);
            if (setUp->capture) {
                setUp->capture->start(filmWriter, thumbnailEveryFrames);
                setUp->capture->begin(clock, aheadNs);
            }
        }
        // Dropped with this recorder, which waits for the thread before it goes.
        QMetaObject::invokeMethod(this, [this, serial] { takeSetUp(serial); }, Qt::QueuedConnection);
    });
    // Off an X server the pictures are taken here, the first one of the window as it is now.
    if (!onX)
        m_captureTimer.start(0);
    return finalOutput;
}

void CallRecorder::takeSetUp(quint64 serial)
{
    if (serial != m_serial || !m_setUpThread.joinable())
        return;
    m_setUpThread.join();
    const std::shared_ptr<SetUp> setUp = std::exchange(m_setUp, nullptr);
    if (!setUp || !m_writer)
        return;
    m_capture = std::move(setUp->capture);
    if (m_capture)
        m_windowWatch.start();
    else if (!m_captureTimer.isActive())
        m_captureTimer.start(0); // no capture thread on this X server: the pictures are taken here
}

long long CallRecorder::frameCount() const
{
    return m_capture ? m_capture->frameCount() : m_frameCount;
}

bool CallRecorder::showsAnything() const
{
    return m_capture ? m_capture->showsAnything() : m_showsAnything;
}

long long CallRecorder::frameTimeNow() const
{
    return ((m_clock.nsecsElapsed() + m_aheadNs) * CallVideoWriter::framesPerSecond + 500000000LL) / 1000000000LL;
}

// Each tick is aimed at its own place on a 1/24 s grid, so timer rounding
// does not make the clock drift. Places already passed (a busy GUI thread) are
// skipped rather than caught up in a burst: their pictures are gaps in the film.
void CallRecorder::scheduleNextTick()
{
    if (!m_writer)
        return;
    const long long elapsedMs = m_clock.elapsed() + m_aheadNs / 1000000;
    m_ticks = std::max(m_ticks + 1, elapsedMs * CallVideoWriter::framesPerSecond / 1000 + 1);
    const long long due = m_ticks * 1000 / CallVideoWriter::framesPerSecond;
    m_captureTimer.start(int(std::max<long long>(0, due - elapsedMs)));
}

QImage CallRecorder::grabWindow(QWidget *window)
{
    // On an X server the screen holds what the window really shows, GPU-drawn
    // web content included; elsewhere the widget paints itself.
    if (QGuiApplication::platformName() == QLatin1String("xcb") && window->isVisible()) {
        if (QScreen *screen = window->screen()) {
            const QImage shot = screen->grabWindow(window->winId()).toImage();
            // A rootless X server beside a Wayland compositor shows nothing
            // of the window on its screen: the widget paints itself then.
            const std::optional<quint32> flat = FilmContent::flatColour(shot);
            if (!shot.isNull() && !(flat && (*flat & 0x00ffffffu) == 0))
                return shot;
        }
    }
    return window->grab().toImage();
}

void CallRecorder::captureFrame()
{
    QWidget *window = m_targetWindow.data();
    if (!window || !m_writer || !m_writer->isReadyForMoreMediaData() || !window->isVisible())
        return;
    const QImage capture = grabWindow(window);
    if (capture.isNull())
        return;
    // Each picture is stamped with the time it was taken, so ticks that give
    // no picture leave the previous one standing instead of shortening the film.
    const long long frameTime = frameTimeNow();
    if (frameTime <= m_lastFrameTime)
        return;
    if (m_thumbnailImage.isNull() || m_frameCount % thumbnailEveryFrames == 0)
        m_thumbnailImage = capture;
    m_content.see(capture);
    m_showsAnything = m_content.showsAnything();
    m_writer->append(capture, frameTime);
    m_lastFrameTime = frameTime;
    ++m_frameCount;
}

void CallRecorder::stop(const std::optional<QByteArray> &audioData, Completion completion, qint64 pictureEndMs)
{
    endFilm([audioData, completion, pictureEndMs](EndedFilm film) {
        if (!film.ran || film.noFrames) {
            completion(std::nullopt, std::nullopt, false);
            return;
        }
        // The page's figure never ends the pictures past what was filmed.
        const qint64 pictureEnd = pictureEndMs < 0 ? -1 : std::min(pictureEndMs, film.filmMs);
        AvBackground::run([film, audioData, completion, pictureEnd] {
            FinishNotes notes;
            const std::optional<QString> result = finishFilm(film, audioData, pictureEnd, 0, &notes);
            const std::optional<QByteArray> thumbnail = film.thumbnail;
            runOnMainThread([completion, result, thumbnail, soundUnreadable = notes.soundUnreadable] {
                completion(result, thumbnail, soundUnreadable);
            });
        });
    });
}

void CallRecorder::stopWithSoundFile(const QString &soundPath, const QString &encodedPath,
                                     SoundFileCompletion completion, qint64 pictureEndMs)
{
    endFilm([soundPath, encodedPath, completion, pictureEndMs](EndedFilm film) {
        if (!film.ran || film.noFrames) {
            completion(std::nullopt, std::nullopt, SoundLeft::inFilm, std::nullopt);
            return;
        }
        const qint64 pictureEnd = pictureEndMs < 0 ? -1 : std::min(pictureEndMs, film.filmMs);
        AvBackground::run([film, soundPath, encodedPath, completion, pictureEnd] {
            FinishNotes notes;
            const bool joined =
                finishFilmOrKeepItSilent(film, std::nullopt, soundPath, encodedPath, pictureEnd, 0, &notes);
            // A film that could not take its sound is kept silent, the sound beside it.
            const std::optional<QString> result =
                joined || QFileInfo::exists(film.finalOutputPath) ? std::optional<QString>(film.finalOutputPath)
                                                                  : std::nullopt;
            const SoundLeft sound = notes.soundUnreadable             ? SoundLeft::unreadable
                                    : !joined && result.has_value() ? SoundLeft::beside
                                                                    : SoundLeft::inFilm;
            // Why the film is not there: the join's, else the film writer's own.
            const std::optional<QString> failure =
                result ? std::nullopt : std::optional(!notes.filmError.isEmpty() ? notes.filmError : film.failure);
            const std::optional<QByteArray> thumbnail = film.thumbnail;
            runOnMainThread([completion, result, thumbnail, sound, failure] {
                completion(result, thumbnail, sound, failure);
            });
        });
    });
}

void CallRecorder::endFilm(FilmEnded ended)
{
    // The film lasts as long as the window was filmed, whatever the last
    // picture: up to this call, not up to the end of a picture still being
    // taken.
    const qint64 filmMs = m_clock.isValid() ? m_clock.elapsed() + m_aheadNs / 1000000 : 0;
    // A film ended while it is still being set up waits for the set-up to end
    // (a matter of milliseconds), so its capture is stopped like any other.
    takeSetUp(m_serial);
    m_captureTimer.stop();
    m_windowWatch.stop();
    if (m_capture) {
        m_capture->stop();
        if (const QImage picture = m_capture->thumbnail(); !picture.isNull())
            m_thumbnailImage = picture;
        m_frameCount = m_capture->frameCount();
        m_showsAnything = m_capture->showsAnything();
        m_capture.reset();
    }
    if (!m_writer || !m_videoOnlyPath || !m_finalOutputPath) {
        ended(EndedFilm());
        return;
    }
    std::shared_ptr<CallVideoWriter> writer(m_writer.release());
    EndedFilm film;
    film.ran = true;
    film.filmMs = filmMs;
    film.videoOnlyPath = *m_videoOnlyPath;
    film.finalOutputPath = *m_finalOutputPath;
    film.startedAtMs = m_startedAtMs;
    // Pictures that all show nothing are no film either.
    film.noFrames = m_frameCount == 0 || !m_showsAnything;
    const QImage thumbnailImage = m_thumbnailImage;

    AvBackground::run([writer, filmMs, film, thumbnailImage, ended]() mutable {
        const bool filmWhole = writer->finishAfter(filmMs);
        const QString folder = QFileInfo(film.videoOnlyPath).absolutePath();
        QString notOwn;
        if (!RegularFile::isMadeFolder(folder, &notOwn)) {
            // Its name leads elsewhere now: nothing is renamed or written there.
            Log::line(QStringLiteral("CallRecorder"), notOwn);
        } else if (film.noFrames) {
            QFile::remove(AtomicFile::partName(film.videoOnlyPath));
            QDir().rmdir(QFileInfo(film.videoOnlyPath).absolutePath());
        } else {
            // Once whole the film is listed under its own name, until the
            // joined one takes its place; one that could not be finished
            // stays unlisted.
            film.whole = filmWhole && AtomicFile::commit(AtomicFile::partName(film.videoOnlyPath), film.videoOnlyPath);
            if (!film.whole)
                film.failure = writer->error();
            film.thumbnail = generateThumbnailJPEG(thumbnailImage);
            // Written whole under a hidden name first: a full disk leaves no
            // cut or empty thumbnail as if it were one.
            if (film.thumbnail)
                AtomicFile::write(QFileInfo(film.videoOnlyPath).absolutePath() + QStringLiteral("/thumbnail.jpg"),
                                  *film.thumbnail, AtomicFile::defaultMode);
        }
        runOnMainThread([ended, film] { ended(film); });
    });
}

qint64 CallRecorder::EndedFilm::soundOffsetMs(std::optional<qint64> soundStartedAtMs) const
{
    if (!soundStartedAtMs || startedAtMs <= 0)
        return 0;
    const qint64 offset = *soundStartedAtMs - startedAtMs;
    return offset > 0 && offset < filmMs ? offset : 0;
}

void CallRecorder::makePlain(const QString &film)
{
    // Kept in fragments when it cannot be made ordinary (an index too large
    // for its room): a film all the same, which every player here takes.
    FragmentedFilm::JoinNotes notes;
    QElapsedTimer clock;
    clock.start();
    if (FragmentedFilm::makePlain(film, &notes))
        Log::line(QStringLiteral("CallRecorder"), QStringLiteral("the film made an ordinary film: %1 bytes written, %2 ms")
                                                      .arg(notes.bytesWritten)
                                                      .arg(clock.elapsed()));
    else
        Log::line(QStringLiteral("CallRecorder"), QStringLiteral("the film is kept in fragments: ") + notes.failure);
}

std::optional<QString> CallRecorder::joinBeside(const EndedFilm &film, const QString &source, const QString &audioPath,
                                                const QString &encoded, qint64 pictureEndMs, qint64 soundOffsetMs,
                                                FinishNotes *notes)
{
    const QString &finalOutput = film.finalOutputPath;
    const QString joinedPart = AtomicFile::partName(finalOutput);
    const bool encodedThere = !encoded.isEmpty() && QFileInfo(encoded).isFile();
    // The film as its writer left it takes the sound in its own file: only
    // the sound and a few thousand bytes are written, however long it is.
    // Anything else (a film saved before, a sound not encoded as it came,
    // a film the in-place join does not know) is copied into a new film.
    if (!source.isEmpty() && source == film.videoOnlyPath && encodedThere) {
        FragmentedFilm::JoinNotes joinNotes;
        QElapsedTimer clock;
        clock.start();
        // Made ordinary before it takes its name: a kill on the way leaves
        // the hidden film, which the next start finishes.
        const bool joined = FragmentedFilm::joinSound(source, encoded, pictureEndMs, soundOffsetMs, &joinNotes);
        if (joined)
            makePlain(source);
        if (joined && AtomicFile::commit(source, finalOutput)) {
            QFile::remove(encoded);
            Log::line(QStringLiteral("CallRecorder"),
                      QStringLiteral("the sound joined the film in its own file: %1 bytes written, %2 ms")
                          .arg(joinNotes.bytesWritten)
                          .arg(clock.elapsed()));
            return finalOutput;
        }
        Log::line(QStringLiteral("CallRecorder"),
                  QStringLiteral("the sound is joined by copying the film: ") + joinNotes.failure);
    }
    const bool joined = !source.isEmpty()
                     && muxVideoAndAudio(source, audioPath, joinedPart, pictureEndMs, soundOffsetMs,
                                         &notes->soundUnreadable, &notes->filmError,
                                         encodedThere ? encoded : QString())
                     && AtomicFile::commit(joinedPart, finalOutput);
    QFile::remove(joinedPart);
    if (!encoded.isEmpty())
        QFile::remove(encoded);
    if (!joined)
        return std::nullopt;
    if (source != finalOutput)
        QFile::remove(source);
    return finalOutput;
}

std::optional<QString> CallRecorder::finishFilmWithSoundFile(const EndedFilm &film, const QString &soundPath,
                                                             const QString &encodedPath, qint64 pictureEndMs,
                                                             qint64 soundOffsetMs, FinishNotes *notes)
{
    FinishNotes unused;
    if (!notes)
        notes = &unused;
    if (!film.ran || film.noFrames)
        return std::nullopt;
    const QString folder = QFileInfo(film.finalOutputPath).absolutePath();
    if (!RegularFile::isMadeFolder(folder, &notes->filmError))
        return std::nullopt;
    const QString audioPath = folder + QStringLiteral("/audio.wav");
    const QFileInfo sound(soundPath);
    if (!sound.isFile() || sound.isSymLink() || !AtomicFile::commit(soundPath, audioPath)) {
        // The film is kept silent; the sound stays where it was written.
        notes->soundWriteError = QStringLiteral("the sound written as it came could not be put beside the film");
        notes->soundUnreadable = true;
        if (!encodedPath.isEmpty())
            QFile::remove(encodedPath);
        return finishFilm(film, std::nullopt, pictureEndMs, 0, notes);
    }
    notes->soundWritten = true;
    const QString &finalOutput = film.finalOutputPath;
    const QString source = QFile::exists(film.videoOnlyPath) ? film.videoOnlyPath
                           : film.whole && QFile::exists(finalOutput) ? finalOutput
                                                                      : QString();
    return joinBeside(film, source, audioPath, encodedPath, pictureEndMs, soundOffsetMs, notes);
}

void CallRecorder::dropFilm(const QString &path)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!RegularFile::isMadeFolder(folder))
        return;
    for (const QString &name : {QFileInfo(path).fileName(), QStringLiteral("thumbnail.jpg")}) {
        const QFileInfo file(folder + QLatin1Char('/') + name);
        if (file.isFile() && !file.isSymLink())
            QFile::remove(file.filePath());
    }
    QDir().rmdir(folder);
}

bool CallRecorder::finishFilmOrKeepItSilent(const EndedFilm &film, const std::optional<QByteArray> &sound,
                                            const QString &soundFile, const QString &encodedSoundFile,
                                            qint64 pictureEndMs, qint64 soundOffsetMs, FinishNotes *notes)
{
    const bool withSound = sound || !soundFile.isEmpty();
    const bool finished =
        !soundFile.isEmpty()
            ? finishFilmWithSoundFile(film, soundFile, encodedSoundFile, pictureEndMs, 0, notes).has_value()
            : finishFilm(film, sound, pictureEndMs, soundOffsetMs, notes).has_value();
    if (!finished && withSound) {
        finishFilm(film, std::nullopt, pictureEndMs);
        // The film saved silent with its sound written beside it: the next
        // start with room joins them, so they come back as one recording.
        if (notes && notes->soundWritten && !notes->soundUnreadable && QFileInfo(film.finalOutputPath).isFile())
            RecordingRecovery::oweJoin(RecordingRecovery::notesFolder(Paths::applicationSupport()),
                                       QFileInfo(film.finalOutputPath).absolutePath());
    }
    return finished;
}

std::optional<QString> CallRecorder::finishFilm(const EndedFilm &film, const std::optional<QByteArray> &audio,
                                                qint64 pictureEndMs, qint64 soundOffsetMs, FinishNotes *notes)
{
    FinishNotes unused;
    if (!notes)
        notes = &unused;
    if (!film.ran || film.noFrames)
        return std::nullopt;
    const QString folder = QFileInfo(film.finalOutputPath).absolutePath();
    const QString &finalOutput = film.finalOutputPath;
    // A folder whose name leads elsewhere now is not the film's: nothing is
    // read, renamed or written there.
    if (!RegularFile::isMadeFolder(folder, &notes->filmError))
        return std::nullopt;
    // The silent film as it was finished, or as it was already saved.
    const QString source = QFile::exists(film.videoOnlyPath) ? film.videoOnlyPath
                           : film.whole && QFile::exists(finalOutput) ? finalOutput
                                                                      : QString();
    const QString joinedPart = AtomicFile::partName(finalOutput);
    if (audio && !audio->isEmpty()) {
        const QString audioPath = folder + QStringLiteral("/audio.wav");
        // The page's sound as it was written while recording takes its name
        // (no second copy on a disk that may be full); else it is written now.
        // Joined only from what was written now: on a full disk an older
        // audio.wav would otherwise be joined, or said to be this sound.
        const QString streamed = AtomicFile::partName(audioPath);
        const QFileInfo streamedInfo(streamed);
        const bool committed = streamedInfo.isFile() && !streamedInfo.isSymLink()
                            && streamedInfo.size() == audio->size() && AtomicFile::commit(streamed, audioPath);
        if (!committed && !AtomicFile::write(audioPath, *audio, AtomicFile::defaultMode, &notes->soundWriteError)) {
            if (notes->soundWriteError.isEmpty())
                notes->soundWriteError = QStringLiteral("cannot write audio.wav");
            return std::nullopt;
        }
        notes->soundWritten = true;
        const QString encoded = committed ? PageSoundWriter::encodedPathFor(streamed) : QString();
        return joinBeside(film, source, audioPath, encoded, pictureEndMs, soundOffsetMs, notes);
    }
    if (source.isEmpty())
        return std::nullopt;
    if (source == finalOutput)
        return finalOutput;
    // The film as its writer left it is finished in its own file, its index
    // rewritten to say how long it is; else copied, as any other is.
    if (source == film.videoOnlyPath) {
        FragmentedFilm::JoinNotes joinNotes;
        const bool joined = FragmentedFilm::joinSound(source, QString(), pictureEndMs, 0, &joinNotes);
        if (joined)
            makePlain(source);
        if (joined && AtomicFile::commit(source, finalOutput))
            return finalOutput;
        Log::line(QStringLiteral("CallRecorder"), QStringLiteral("the film is finished by copying it: ") + joinNotes.failure);
    }
    // The silent film is all there is: kept where the recordings list looks,
    // rewritten as a plain film whose index says how long it is (the film is
    // written in fragments, which declare no length).
    if (muxVideoAndAudio(source, QString(), joinedPart, pictureEndMs, 0, nullptr, &notes->filmError)
        && AtomicFile::commit(joinedPart, finalOutput)) {
        QFile::remove(source);
        return finalOutput;
    }
    // No room for the copy: the film as it was written, which plays all the
    // same, renamed over whatever stands at its name in one step, so that no
    // moment leaves the folder without the film.
    QFile::remove(joinedPart);
    if (!AtomicFile::commit(source, finalOutput))
        return std::nullopt;
    notes->filmError.clear();
    return finalOutput;
}

bool CallRecorder::hasSound(const QString &path)
{
    RegularFile file;
    AvInput input;
    QString error;
    if (!file.open(path))
        return false;
    // A film in fragments says so in its index: FFmpeg would go through
    // every fragment of it first, thousands for an hour.
    if (const std::optional<bool> declared = FragmentedFilm::declaresSound(file))
        return *declared;
    if (!input.open(file.pinnedPath(), AvInput::Kind::Film, &error))
        return false;
    const int index = input.firstStream(AVMEDIA_TYPE_AUDIO);
    if (index < 0)
        return false;
    const AVStream *stream = input.get()->streams[index];
    return stream->duration > 0 || stream->nb_frames > 0;
}

std::optional<QByteArray> CallRecorder::generateThumbnailJPEG(const QImage &picture)
{
    if (picture.isNull())
        return std::nullopt;
    const QImage canvas = CallVideoWriter::fillFrame(picture).convertToFormat(QImage::Format_RGB32);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(thumbnailQuality);
    if (!writer.write(canvas) || jpeg.isEmpty())
        return std::nullopt;
    return jpeg;
}

std::optional<QByteArray> CallRecorder::thumbnailOfFilm(const QString &path)
{
    RegularFile file;
    AvInput input;
    QString error;
    if (!file.open(path, &error) || !input.open(file.pinnedPath(), AvInput::Kind::Film, &error))
        return std::nullopt;
    const int video = input.firstStream(AVMEDIA_TYPE_VIDEO);
    if (video < 0)
        return std::nullopt;
    const AVStream *stream = input.get()->streams[video];
    AvCodecContext decoder = AvCodecContext::openDecoder(stream->codecpar, &error);
    if (decoder.isNull())
        return std::nullopt;
    // The last keyframe up to a few seconds in: the page shows the call by
    // then, and only that one picture is decoded.
    const int64_t at = av_rescale_q(thumbnailOfFilmAtMs, AVRational{1, 1000}, stream->time_base);
    AvPacket chosen;
    bool have = false;
    AvPacket packet;
    while (input.read(packet) >= 0) {
        if (packet->stream_index == video && (packet->flags & AV_PKT_FLAG_KEY)) {
            if (have && packet->pts != AV_NOPTS_VALUE && packet->pts > at)
                break;
            std::swap(chosen, packet);
            have = true;
        }
        packet.unref();
    }
    if (!have || avcodec_send_packet(decoder.get(), chosen.get()) < 0)
        return std::nullopt;
    avcodec_send_packet(decoder.get(), nullptr);
    AvFrame frame;
    if (avcodec_receive_frame(decoder.get(), frame.get()) < 0 || frame->width <= 0 || frame->height <= 0)
        return std::nullopt;
    // Into a frame of FFmpeg's own, padded as its converter may write.
    const AvFrame rgb = AvFrame::video(AV_PIX_FMT_RGB32, frame->width, frame->height);
    SwsContext *scaler = sws_getContext(frame->width, frame->height, AVPixelFormat(frame->format), frame->width,
                                        frame->height, AV_PIX_FMT_RGB32, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!scaler || rgb.isNull()) {
        sws_freeContext(scaler);
        return std::nullopt;
    }
    const int rows = sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, rgb->data, rgb->linesize);
    sws_freeContext(scaler);
    if (rows <= 0)
        return std::nullopt;
    const QImage picture(rgb->data[0], rgb->width, rgb->height, rgb->linesize[0], QImage::Format_RGB32);
    return generateThumbnailJPEG(picture);
}

bool CallRecorder::muxVideoAndAudio(const QString &videoPath, const QString &audioPath, const QString &outputPath,
                                    qint64 videoEndMs, qint64 audioStartMs, bool *soundUnreadable, QString *failure,
                                    const QString &encodedAudioPath)
{
    bool roomTooSmall = false;
    if (mux(videoPath, audioPath, outputPath, videoEndMs, audioStartMs, soundUnreadable, failure, encodedAudioPath,
            true, &roomTooSmall))
        return true;
    if (!roomTooSmall)
        return false;
    // Never so far: the index outgrew the room reckoned for it. The film is
    // made again with its index after the samples, a film all the same.
    Log::line(QStringLiteral("CallRecorder"), QStringLiteral("the joined film's index did not fit its room: laid last"));
    return mux(videoPath, audioPath, outputPath, videoEndMs, audioStartMs, soundUnreadable, failure, encodedAudioPath,
               false, nullptr);
}

bool CallRecorder::mux(const QString &videoPath, const QString &audioPath, const QString &outputPath,
                       qint64 videoEndMs, qint64 audioStartMs, bool *soundUnreadable, QString *failure,
                       const QString &encodedAudioPath, bool indexFirst, bool *roomTooSmall)
{
    QFile::remove(outputPath);
    QString error;
    RegularFile videoFile;
    AvInput video;
    if (!videoFile.open(videoPath, &error) || !video.open(videoFile.pinnedPath(), AvInput::Kind::Film, &error)) {
        if (failure)
            *failure = error;
        return false;
    }
    const int videoIndex = video.firstStream(AVMEDIA_TYPE_VIDEO);
    if (videoIndex < 0)
        return false;
    AVStream *videoIn = video.get()->streams[videoIndex];

    // The output is made new: a name planted meanwhile is not written through.
    const int outputFd = RegularFile::create(outputPath, &error);
    if (outputFd < 0) {
        if (failure)
            *failure = error;
        return false;
    }
    AvOutput out;
    if (!out.openFd(outputFd, "mp4", &error))
        return false;
    AVStream *videoOut = avformat_new_stream(out.get(), nullptr);
    if (!videoOut || avcodec_parameters_copy(videoOut->codecpar, videoIn->codecpar) < 0)
        return false;
    videoOut->codecpar->codec_tag = 0;
    videoOut->time_base = videoIn->time_base;

    // The pictures from this time on (in the film's time base) are left out.
    const int64_t videoEnd = videoEndMs < 0 ? std::numeric_limits<int64_t>::max()
                                            : av_rescale_q(videoEndMs, AVRational{1, 1000}, videoIn->time_base);

    AudioJoin audio;
    if (!audioPath.isEmpty() && !encodedAudioPath.isEmpty() && !openEncodedAudio(audio, encodedAudioPath, out)) {
        // Nothing of it is in the film yet: the WAV is encoded instead.
        if (audio.stream)
            return muxVideoAndAudio(videoPath, audioPath, outputPath, videoEndMs, audioStartMs, soundUnreadable,
                                    failure);
        audio.copying = false;
        audio.index = -1;
    }
    if (audio.copying) {
        audio.leadSamples = std::max<qint64>(0, audioStartMs) * kAudioRate / 1000;
    } else if (audioPath.isEmpty() || !openAudio(audio, audioPath, out)) {
        audio.done = true;
        if (soundUnreadable)
            *soundUnreadable = !audioPath.isEmpty();
    } else {
        audio.leadSamples = std::max<qint64>(0, audioStartMs) * kAudioRate / 1000;
    }
    // The index goes before the samples, in a room reckoned from what the
    // inputs hold, so that the film reads front to back (from a pipe, a
    // download): laid after them, every sample comes before the index that
    // places it. The inputs are read through once more for that, not copied.
    qint64 indexRoom = 0;
    if (indexFirst) {
        bool reordered = false;
        const qint64 pictures = countPackets(videoPath, AvInput::Kind::Film, AVMEDIA_TYPE_VIDEO, &reordered);
        qint64 soundFrames = 0;
        if (audio.copying)
            soundFrames = countPackets(encodedAudioPath, AvInput::Kind::EncodedSound, AVMEDIA_TYPE_AUDIO);
        else if (!audio.done)
            // The silence before the sound, the sound, and the encoder's own
            // frames before and after them.
            soundFrames = qint64(std::ceil(
                              (std::max(0.0, audio.input.durationSeconds()) * kAudioRate + double(audio.leadSamples))
                              / 1024.0))
                        + 4;
        const qint64 inputs =
            QFileInfo(videoPath).size()
            + (audio.done ? 0 : QFileInfo(audio.copying ? encodedAudioPath : audioPath).size());
        if (pictures > 0 && soundFrames >= 0) {
            const qint64 room = indexBound(pictures, reordered, soundFrames, inputs);
            if (room < std::numeric_limits<int>::max())
                indexRoom = room;
        }
        av_opt_set(out.get()->priv_data, "moov_size", QByteArray::number(indexRoom).constData(), 0);
    }
    if (!out.writeHeader(&error))
        return false;

    // Picture and sound go in by time, so the file is interleaved as it is
    // written and memory does not grow with the length of the call. The sound
    // is never cut: when it runs past the film, the last picture stays on until
    // the sound ends.
    AvPacket packet;
    AvPacket following;
    bool first = true;
    const auto nextVideo = [&](AvPacket &into) {
        for (;;) {
            if (video.read(into) < 0)
                return false;
            if (into->stream_index != videoIndex)
                continue;
            // The first picture always stays: a film is never left without one.
            if (!first && into->pts != AV_NOPTS_VALUE && into->pts >= videoEnd)
                return false;
            first = false;
            return true;
        }
    };
    bool haveVideo = nextVideo(packet);
    bool haveFollowing = haveVideo && nextVideo(following);
    while (haveVideo || !audio.done) {
        const bool last = haveVideo && !haveFollowing;
        const double videoTime = !haveVideo ? std::numeric_limits<double>::infinity()
                                 : last     ? std::numeric_limits<double>::infinity()
                                 : packet->dts != AV_NOPTS_VALUE ? double(packet->dts) * av_q2d(videoIn->time_base)
                                                                 : 0.0;
        if (!audio.done && audio.time() <= videoTime) {
            audio.step(out);
            continue;
        }
        if (last && packet->pts != AV_NOPTS_VALUE) {
            if (videoEnd > packet->pts && packet->pts + packet->duration > videoEnd)
                packet->duration = videoEnd - packet->pts;
            const int64_t soundEnd = av_rescale_q(audio.samplesWritten, AVRational{1, kAudioRate}, videoIn->time_base);
            packet->duration = std::max<int64_t>(packet->duration, soundEnd - packet->pts);
        }
        packet->stream_index = videoOut->index;
        av_packet_rescale_ts(packet.get(), videoIn->time_base, videoOut->time_base);
        packet->pos = -1;
        if (av_interleaved_write_frame(out.get(), packet.get()) < 0)
            return false;
        if (!haveFollowing) {
            haveVideo = false;
            continue;
        }
        std::swap(packet, following);
        haveFollowing = nextVideo(following);
    }
    if (out.finish(&error))
        return true;
    // The muxer refuses an index larger than its room so.
    if (roomTooSmall && indexRoom > 0 && error == AvError::text(AVERROR(EINVAL)))
        *roomTooSmall = true;
    if (failure)
        *failure = error;
    return false;
}
