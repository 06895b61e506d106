// Video assembly: one still picture held over a recorded sound, as a portrait MP4.
#include "FloopUploader.h"

#include "AvBackground.h"
#include "AvCodecContext.h"
#include "AvError.h"
#include "AvFrame.h"
#include "AvInput.h"
#include "AvOutput.h"
#include "AvPacket.h"
#include "AvResampler.h"
#include "AvScaler.h"
#include "Log.h"

#include <QFile>
#include <QCoro/QCoroFuture>
#include <QFileInfo>
#include <QThread>
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <sched.h>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
}

namespace {
// Picture times are whole seconds; the encoder counts milliseconds so the last
// picture can be held to the audio's exact end.
constexpr AVRational kVideoTimeBase = {1, 1000};

// The sound is encoded in pieces of about 10 s, several at a time, each by an
// encoder of its own. An encoder's first frames are its warm-up (its bit
// allocation settles, the first block's overlap is the previous piece's) and it
// looks one frame ahead, so each piece is given a lead of about 0.7 s before
// its part and a tail after it; only the packets of its own part are kept.
// Pieces start on encoder-frame boundaries of the one timeline, so at a seam
// the last packet of one piece and the first of the next code the same samples
// and their overlap cancels as in a single pass. (A shorter lead left the
// allocation unsettled: voice came back measurably less close to the input.)
constexpr qint64 kFrameSamples = 1024; // an AAC frame
constexpr qint64 kPieceSamples = 430 * kFrameSamples;
constexpr qint64 kLeadSamples = 32 * kFrameSamples;
constexpr qint64 kTailSamples = 3 * kFrameSamples;
constexpr int kMaxEncoderThreads = 4;

int usableCpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    return std::max(1, QThread::idealThreadCount());
}

AvCodecContext openAudioEncoder(bool globalHeader, QString *error)
{
    AvCodecContext encoder = AvCodecContext::encoder("aac", error);
    if (encoder.isNull())
        return encoder;
    encoder->sample_rate = FloopUploader::audioSampleRate;
    encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&encoder->ch_layout, FloopUploader::audioChannels);
    encoder->bit_rate = FloopUploader::audioBitRate;
    encoder->time_base = AVRational{1, FloopUploader::audioSampleRate};
    if (globalHeader)
        encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (!encoder.open(error))
        return AvCodecContext();
    return encoder;
}

// Sends one frame (null: end of stream) and collects what comes out.
bool encodeInto(AvCodecContext &encoder, const AVFrame *frame, std::vector<AvPacket> &packets, QString *error)
{
    int rc = avcodec_send_frame(encoder.get(), frame);
    while (rc >= 0) {
        AvPacket packet;
        rc = avcodec_receive_packet(encoder.get(), packet.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
            return true;
        if (rc >= 0)
            packets.push_back(std::move(packet));
    }
    *error = AvError::text(rc);
    return false;
}

// One piece of work for the encoder threads, with what it made.
struct EncodeJob {
    std::function<bool(EncodeJob &)> run;
    std::vector<AvPacket> packets;
    QString error;
    bool done = false;
};

// Samples of one piece of the sound (the encoder's planar float format) and the
// part of the timeline whose packets it keeps.
struct AudioPiece {
    qint64 first = 0;                                       // sample index of samples[*][0]
    qint64 keepFrom = std::numeric_limits<qint64>::min();   // packet times kept: from here ...
    qint64 keepTo = std::numeric_limits<qint64>::max();     // ... to before here
    qint64 feedEnd = std::numeric_limits<qint64>::max();    // samples wanted up to here
    std::vector<std::vector<float>> planes;

    qint64 end() const { return first + qint64(planes.empty() ? 0 : planes[0].size()); }
};

bool encodePiece(const AudioPiece &piece, bool globalHeader, EncodeJob &job)
{
    AvCodecContext encoder = openAudioEncoder(globalHeader, &job.error);
    if (encoder.isNull())
        return false;
    const qint64 count = piece.end() - piece.first;
    std::vector<AvPacket> made;
    for (qint64 at = 0; at < count; at += kFrameSamples) {
        const int n = int(std::min(kFrameSamples, count - at));
        AvFrame frame = AvFrame::audio(AV_SAMPLE_FMT_FLTP, encoder->ch_layout, encoder->sample_rate, n);
        if (frame.isNull()) {
            job.error = AvError::text(AVERROR(ENOMEM));
            return false;
        }
        for (size_t c = 0; c < piece.planes.size(); ++c)
            std::memcpy(frame->data[c], piece.planes[c].data() + at, size_t(n) * sizeof(float));
        frame->pts = piece.first + at;
        if (!encodeInto(encoder, frame.get(), made, &job.error))
            return false;
    }
    if (!encodeInto(encoder, nullptr, made, &job.error))
        return false;
    for (AvPacket &packet : made)
        if (packet->pts >= piece.keepFrom && packet->pts < piece.keepTo)
            job.packets.push_back(std::move(packet));
    return true;
}

// A few threads taking jobs in the order given.
class EncoderThreads {
public:
    explicit EncoderThreads(int threads)
    {
        for (int i = 0; i < threads; ++i)
            m_threads.emplace_back([this] { work(); });
    }
    ~EncoderThreads()
    {
        {
            std::lock_guard lock(m_mutex);
            m_closing = true;
        }
        m_wake.notify_all();
        for (std::thread &t : m_threads)
            t.join();
    }
    EncoderThreads(const EncoderThreads &) = delete;
    EncoderThreads &operator=(const EncoderThreads &) = delete;

    void submit(const std::shared_ptr<EncodeJob> &job)
    {
        {
            std::lock_guard lock(m_mutex);
            m_queue.push_back(job);
        }
        m_wake.notify_one();
    }
    void waitFor(const EncodeJob &job)
    {
        std::unique_lock lock(m_mutex);
        m_finished.wait(lock, [&job] { return job.done; });
    }
    bool isDone(const EncodeJob &job)
    {
        std::lock_guard lock(m_mutex);
        return job.done;
    }

private:
    void work()
    {
        while (true) {
            std::shared_ptr<EncodeJob> job;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [this] { return m_closing || !m_queue.empty(); });
                if (m_queue.empty())
                    return;
                job = std::move(m_queue.front());
                m_queue.pop_front();
            }
            job->run(*job);
            {
                std::lock_guard lock(m_mutex);
                job->done = true;
            }
            m_finished.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake, m_finished;
    std::deque<std::shared_ptr<EncodeJob>> m_queue;
    std::vector<std::thread> m_threads;
    bool m_closing = false;
};
} // namespace

bool FloopUploader::createThumbnailVideo(const QString &outputPath)
{
    Q_UNUSED(outputPath);
    return false;
}

bool FloopUploader::createVideoFromAudio(const QList<TimedAudioBuffer> &buffers,
                                         const std::optional<QAudioFormat> &format, const QString &outputPath,
                                         const QImage &photoFrame, const std::optional<QString> &audioAssetPath)
{
    Q_UNUSED(buffers);
    Q_UNUSED(format);
    if (!audioAssetPath)
        return false;
    QStringList lines;
    const bool ok = muxToVideo(*audioAssetPath, outputPath, photoFrame, &lines);
    for (const QString &line : std::as_const(lines)) {
        if (QThread::currentThread() == thread())
            appendLog(line);
        else
            QMetaObject::invokeMethod(this, [this, line] { appendLog(line); }, Qt::QueuedConnection);
    }
    return ok;
}

QCoro::Task<bool> FloopUploader::createVideoFromAudioInBackground(QString outputPath, QImage photoFrame,
                                                                  QString audioAssetPath)
{
    QPointer<FloopUploader> self(this);
    // The worker gets copies only; its log lines come back with its result.
    auto work = [outputPath, photoFrame, audioAssetPath]() {
        QStringList lines;
        const bool ok = muxToVideo(audioAssetPath, outputPath, photoFrame, &lines);
        return std::pair{ok, lines};
    };
    QFuture<std::pair<bool, QStringList>> assembling = AvBackground::run(std::move(work));
    const std::pair<bool, QStringList> result = co_await assembling;
    if (self) {
        for (const QString &line : result.second)
            self->appendLog(line);
    }
    co_return result.first;
}

bool FloopUploader::muxToVideo(const QString &audioPath, const QString &outputPath, const QImage &photoFrame,
                               QStringList *lines)
{
    const auto log = [lines](const QString &message) {
        Log::line(QStringLiteral("FloopUploader"), message);
        if (lines)
            lines->append(message);
    };
    QString error;
    AvInput input;
    const bool opened = input.open(audioPath, &error);
    const double duration = opened ? input.durationSeconds() : 0.0;
    log(QStringLiteral("Audio duration: ") + QString::asprintf("%.1f", duration) + QStringLiteral("s"));
    if (!(duration > 0) || !std::isfinite(duration)) {
        log(QStringLiteral("Invalid audio duration"));
        return false;
    }
    const int audioIndex = input.firstStream(AVMEDIA_TYPE_AUDIO);
    if (audioIndex < 0) {
        log(QStringLiteral("No audio track in temp file"));
        return false;
    }

    AvCodecContext audioDecoder = AvCodecContext::openDecoder(input.get()->streams[audioIndex]->codecpar, &error);
    if (audioDecoder.isNull()) {
        log(QStringLiteral("Can't create asset reader"));
        return false;
    }

    QFile::remove(outputPath);
    AvOutput out;
    if (!out.open(outputPath, "mp4", &error)) {
        log(QStringLiteral("Can't create asset writer"));
        return false;
    }

    // Encoders and streams; a failure here is the writer's, reported at once.
    const auto writerFailed = [&log](const QString &reason) {
        log(QStringLiteral("Writer failed: ") + (reason.isEmpty() ? QStringLiteral("unknown") : reason));
        return false;
    };
    const bool globalHeader = out.needsGlobalHeader();
    AvCodecContext video = AvCodecContext::encoder("libx264", &error);
    if (video.isNull())
        return writerFailed(error);
    video->width = videoWidth;
    video->height = videoHeight;
    video->pix_fmt = AV_PIX_FMT_YUV420P;
    video->time_base = kVideoTimeBase;
    video->framerate = AVRational{1, 1};
    // Two pictures in all, encoded beside the sound: encoder threads of its own
    // would only cost memory and start-up.
    video->thread_count = 1;
    if (globalHeader)
        video->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // The stream is described by one encoder; every piece's encoder has the same
    // settings and so the same header.
    AvCodecContext audioHeader = openAudioEncoder(globalHeader, &error);
    if (audioHeader.isNull())
        return writerFailed(error);
    const AVRational audioTimeBase = audioHeader->time_base;
    const int encoderThreads = std::clamp(usableCpus(), 1, kMaxEncoderThreads);
    EncoderThreads threads(encoderThreads);

    // The caller's picture, else black; the same picture at 0 s and at the last
    // whole second. Audio under one second has only the first: a second picture
    // at the same time would be rejected by the muxer. It is encoded while the
    // sound is read and encoded.
    const qint64 lastSecond = qint64(std::trunc(duration));
    const qint64 endMs = qint64(std::llround(duration * 1000.0));
    const qint64 lastPts = lastSecond > 0 ? lastSecond * 1000 : 0;
    const qint64 lastDuration = std::max<qint64>(endMs - lastPts, 1);
    // Opening the picture encoder costs as much as encoding both pictures: it
    // is done on the encoder thread too, while the sound is read and its
    // pieces are encoded; the file's header waits for it.
    auto videoJob = std::make_shared<EncodeJob>();
    videoJob->run = [&video, &photoFrame, lastSecond, lastPts, lastDuration](EncodeJob &job) {
        if (!video.open(&job.error))
            return false;
        QImage picture = photoFrame;
        if (picture.isNull()) {
            picture = QImage(videoWidth, videoHeight, QImage::Format_ARGB32);
            if (!picture.isNull())
                picture.fill(0u);
        }
        QString pictureError;
        AvFrame frame = picture.isNull() ? AvFrame::none()
                                         : AvScaler::fromImage(picture, AV_PIX_FMT_YUV420P, videoWidth,
                                                               videoHeight, &pictureError);
        if (!frame.isNull()) {
            frame->pts = 0;
            bool ok = encodeInto(video, frame.get(), job.packets, &job.error);
            if (ok && lastSecond > 0) {
                frame->pts = lastPts;
                ok = encodeInto(video, frame.get(), job.packets, &job.error);
            }
            if (!ok)
                return false;
        }
        if (!encodeInto(video, nullptr, job.packets, &job.error))
            return false;
        for (AvPacket &packet : job.packets)
            if (packet->pts == lastPts)
                packet->duration = lastDuration;
        return true;
    };
    // Jobs are written in the order they were given: the pictures, then the
    // sound piece by piece. A few pieces wait at most, so memory does not grow
    // with the recording's length.
    struct Pending {
        std::shared_ptr<EncodeJob> job;
        AVRational timeBase;
    };
    std::deque<Pending> pending;
    pending.push_back({videoJob, video->time_base});
    threads.submit(videoJob);
    QString writeError;
    bool videoWritten = false;
    AVStream *videoStream = nullptr;
    AVStream *audioStream = nullptr;
    // The streams, in the order picture then sound, and the header, once the
    // picture encoder is open.
    const auto startFile = [&]() {
        videoStream = out.addStream(video, &writeError);
        audioStream = videoStream ? out.addStream(audioHeader, &writeError) : nullptr;
        if (!audioStream || !out.writeHeader(&writeError))
            return false;
        // The stream's header is copied; the encoder that made it is not needed.
        audioHeader = AvCodecContext();
        log(QStringLiteral("Writer + Reader started"));
        log(QStringLiteral("Writing video frames..."));
        return true;
    };
    const auto writeOldest = [&]() {
        Pending next = std::move(pending.front());
        pending.pop_front();
        threads.waitFor(*next.job);
        if (writeError.isEmpty() && !next.job->error.isEmpty())
            writeError = next.job->error;
        if (!videoWritten && writeError.isEmpty())
            startFile();
        AVStream *stream = next.job == videoJob ? videoStream : audioStream;
        for (AvPacket &packet : next.job->packets)
            if (writeError.isEmpty())
                out.write(packet.get(), next.timeBase, stream, &writeError);
        next.job->packets.clear();
        if (!videoWritten) {
            videoWritten = true;
            if (writeError.isEmpty())
                log(QStringLiteral("Video frames done"));
        }
    };
    const size_t maxPending = size_t(encoderThreads) + 1;
    const auto submitPiece = [&](std::shared_ptr<AudioPiece> piece) {
        auto job = std::make_shared<EncodeJob>();
        job->run = [piece, globalHeader](EncodeJob &j) { return encodePiece(*piece, globalHeader, j); };
        threads.submit(job);
        pending.push_back({job, audioTimeBase});
        while (!pending.empty() && (pending.size() > maxPending || threads.isDone(*pending.front().job)))
            writeOldest();
    };

    // The sound, decoded and converted buffer by buffer and cut into pieces; a
    // reader that stops early ends the copy and the file is finished with what
    // it has.
    AvResampler resampler(AV_SAMPLE_FMT_FLTP, audioSampleRate, audioChannels);
    // A piece that would leave less than half a piece after it takes the rest
    // of the sound as well (by the length the file states): a short last piece
    // would be mostly its lead.
    const qint64 statedSamples = qint64(std::ceil(duration * audioSampleRate));
    bool lastOpened = false;
    std::deque<std::shared_ptr<AudioPiece>> filling;
    qint64 nextPiece = 0;
    const auto openPiece = [&]() {
        auto piece = std::make_shared<AudioPiece>();
        const qint64 start = nextPiece * kPieceSamples;
        piece->first = nextPiece > 0 ? start - kLeadSamples : 0;
        if (nextPiece > 0)
            piece->keepFrom = start;
        qint64 expected = kPieceSamples + kTailSamples;
        if (statedSamples - (start + kPieceSamples) < kPieceSamples / 2) {
            lastOpened = true;
            expected = std::max<qint64>(statedSamples - start, 0) + kTailSamples;
        } else {
            piece->keepTo = start + kPieceSamples;
            piece->feedEnd = piece->keepTo + kTailSamples;
        }
        piece->planes.resize(size_t(audioChannels));
        for (auto &plane : piece->planes)
            plane.reserve(size_t(start - piece->first + expected));
        filling.push_back(std::move(piece));
        ++nextPiece;
    };
    openPiece();
    qint64 position = 0; // samples converted so far
    const auto take = [&](const AVFrame *converted) {
        const qint64 n = converted->nb_samples;
        while (!lastOpened && nextPiece * kPieceSamples - kLeadSamples < position + n)
            openPiece();
        for (const auto &piece : filling) {
            const qint64 from = std::max(position, piece->end());
            const qint64 to = std::min(position + n, piece->feedEnd);
            for (int c = 0; c < audioChannels && from < to; ++c) {
                const auto *samples = reinterpret_cast<const float *>(converted->extended_data[c]);
                piece->planes[size_t(c)].insert(piece->planes[size_t(c)].end(), samples + (from - position),
                                                samples + (to - position));
            }
        }
        position += n;
        while (!filling.empty() && filling.front()->end() >= filling.front()->feedEnd) {
            submitPiece(std::move(filling.front()));
            filling.pop_front();
        }
    };
    qint64 buffersAppended = 0;
    AvPacket packet;
    AvFrame decoded;
    const auto convert = [&](const AVFrame *frame) {
        AvFrame converted = resampler.convert(frame, &writeError);
        if (converted.isNull() || !writeError.isEmpty())
            return false;
        take(converted.get());
        return true;
    };
    const auto takeDecoded = [&]() {
        while (writeError.isEmpty() && avcodec_receive_frame(audioDecoder.get(), decoded.get()) >= 0) {
            ++buffersAppended;
            convert(decoded.get());
            decoded.unref();
        }
    };
    while (writeError.isEmpty()) {
        if (input.read(packet) < 0) {
            avcodec_send_packet(audioDecoder.get(), nullptr);
            takeDecoded();
            break;
        }
        if (packet->stream_index != audioIndex)
            continue;
        if (avcodec_send_packet(audioDecoder.get(), packet.get()) < 0)
            break;
        takeDecoded();
    }
    if (writeError.isEmpty())
        convert(nullptr);
    // The piece that was filling when the sound ended is the last and keeps
    // everything to the end; a next one opened for its lead holds nothing of
    // its own.
    if (writeError.isEmpty() && !filling.empty()) {
        filling.front()->keepTo = std::numeric_limits<qint64>::max();
        submitPiece(std::move(filling.front()));
    }
    filling.clear();
    while (!pending.empty())
        writeOldest();
    if (!videoWritten)
        log(QStringLiteral("Video frames done"));
    log(QStringLiteral("Audio done: ") + QString::number(buffersAppended) + QStringLiteral(" samples"));

    if (!writeError.isEmpty() || !out.finish(&writeError))
        return writerFailed(writeError);
    const QFileInfo written(outputPath);
    const qint64 size = written.exists() ? written.size() : 0;
    log(QStringLiteral("MP4 created: ") + written.fileName() + QStringLiteral(" (") + QString::number(size / 1024)
        + QStringLiteral("KB)"));
    return true;
}
