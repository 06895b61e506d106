// Video assembly: one still picture held over a recorded sound, as a portrait MP4.
#include "FloopUploader.h"

#include "AvBackground.h"
#include "AvCodecContext.h"
#include "AvError.h"
#include "AvFrame.h"
#include "AvInput.h"
#include "AvLibraries.h"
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
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <sched.h>
#include <sys/mman.h>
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

// The sound is encoded in pieces, several at a time, each by an encoder of its
// own. An encoder's first frames are its warm-up (its bit allocation settles,
// the first block's overlap is the previous piece's) and it looks one frame
// ahead, so each piece after the first is given a lead of about 1.5 s before
// its part and a tail after it; only the packets of its own part are kept.
// Pieces start on encoder-frame boundaries of the one timeline, so at a seam
// the last packet of one piece and the first of the next code the same samples
// and their overlap cancels as in a single pass. (With a shorter lead the
// allocation had not settled on speech with pauses: the piece after a seam
// spent fewer bits and came back measurably less close to the input.)
//
// Every seam costs a lead and blurs the sound a little, so there are only as
// many as it takes to keep every thread busy: a free thread takes the next
// stretch of the sound that nobody has started (at most its share of the
// samples held), and once there is none it splits what is left of the busiest
// piece in two, so the pieces end together whatever the pictures cost the
// thread that made them.
constexpr qint64 kFrameSamples = 1024; // an AAC frame
constexpr qint64 kLeadFrames = 64;
constexpr qint64 kTailFrames = 3;
// Samples held at most, from the earliest an encoder may still need (about
// 120 s, 10.6 MB of 16-bit mono); the reader waits beyond that.
constexpr qint64 kHeldFrames = 5168;
// A piece with less than this left (two leads, about 3 s) is not split. Split,
// both halves end after half of what is left and a lead; with two leads left
// that still saves half a lead, and a piece is split only when a thread would
// otherwise be idle (near the end, or when the other thread was held up).
constexpr qint64 kMinSplitFrames = 2 * kLeadFrames;
// Blocks the sample store plans for beyond those: the reader checks how far
// ahead it is after each decoded frame, and one frame may fill many blocks.
constexpr qint64 kSpareFrames = 64;
// How often an encoder reports its progress to the reader (frames).
constexpr qint64 kProgressFrames = 64;
constexpr qint64 kOpenEnd = std::numeric_limits<qint64>::max();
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
    // No noise substitution: whether it replaces a band with noise hangs on
    // rate-control state built up over hundreds of frames, so a piece whose
    // encoder started elsewhere could turn a frame of voice into hiss that one
    // pass keeps. Without it every piece codes as one pass would, and at this
    // bit rate there are bits enough for the bands it would have faked.
    AVDictionary *options = nullptr;
    av_dict_set(&options, "aac_pns", "0", 0);
    const bool opened = encoder.open(error, &options);
    av_dict_free(&options);
    if (!opened)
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

// One stretch of the sound and the encoder's progress through it. Frames count
// encoder frames from the start of the sound.
struct SoundPiece {
    qint64 first = 0;          // first frame encoded (its lead's start)
    qint64 keepFrom = 0;       // its own part: from this frame ...
    qint64 keepTo = kOpenEnd;  // ... to before this one (kOpenEnd: to the end of the sound)
    qint64 position = 0;       // next frame to encode
    bool finishing = false;    // past its part: no longer split
    bool done = false;
    std::vector<AvPacket> packets; // of its own part, once done
};

// Frame-sized blocks of samples, in memory asked for as huge pages where the
// system gives them. Fresh memory costs a page fault for every 4 KB on first
// use, a whole minute of sound over a thousand of them (on a virtual machine
// each a trip through the hypervisor); a 2 MB page is one fault. Blocks given
// back are taken again first, so a long sound stays in the same pages.
class BlockStore {
public:
    static constexpr size_t kBlockValues = size_t(kFrameSamples) * FloopUploader::audioChannels;
    static constexpr size_t kHugePage = size_t(2) << 20;

    explicit BlockStore(size_t blocks)
    {
        const size_t bytes = (blocks * kBlockValues * sizeof(qint16) + kHugePage - 1) / kHugePage * kHugePage;
        // One page more, to start on a page boundary.
        void *mapped = ::mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (mapped == MAP_FAILED)
            return; // every block then comes from the heap
        m_mapped = mapped;
        m_mappedBytes = bytes + kHugePage;
        const auto start = (reinterpret_cast<uintptr_t>(mapped) + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
        m_base = reinterpret_cast<qint16 *>(start);
        ::madvise(m_base, bytes, MADV_HUGEPAGE); // a hint: without it, plain pages
        m_slots = bytes / (kBlockValues * sizeof(qint16));
    }
    ~BlockStore()
    {
        if (m_mapped)
            ::munmap(m_mapped, m_mappedBytes);
    }
    BlockStore(const BlockStore &) = delete;
    BlockStore &operator=(const BlockStore &) = delete;

    qint16 *take()
    {
        if (!m_free.empty()) {
            qint16 *block = m_free.back();
            m_free.pop_back();
            return block;
        }
        if (m_used < m_slots)
            return m_base + kBlockValues * m_used++;
        // More held than planned for (one very long decoded frame): the heap.
        m_extra.push_back(std::make_unique<qint16[]>(kBlockValues));
        return m_extra.back().get();
    }
    void give(qint16 *block) { m_free.push_back(block); }

private:
    void *m_mapped = nullptr;
    size_t m_mappedBytes = 0;
    qint16 *m_base = nullptr;
    size_t m_slots = 0;
    size_t m_used = 0;
    std::vector<qint16 *> m_free;
    std::vector<std::unique_ptr<qint16[]>> m_extra;
};

// A block of the sound: `count` values, a whole frame's but for the last.
struct SoundBlock {
    qint16 *samples = nullptr;
    size_t count = 0;
};

// The sound as read so far, in frame-sized blocks of 16-bit samples (what the
// recorder writes, half the memory of the encoder's floats), shared by the
// reader, the encoder threads and the writer. Blocks no encoder can still need
// are given back from the front.
class SoundPieces {
public:
    SoundPieces(qint64 statedFrames, int threads, bool globalHeader, const QList<qint64> &seams)
        : m_statedFrames(std::max<qint64>(1, statedFrames)),
          m_claimFrames(std::max(kMinSplitFrames, kHeldFrames / threads)), m_globalHeader(globalHeader),
          m_store(size_t(std::min(m_statedFrames, kHeldFrames) + kSpareFrames))
    {
        for (const qint64 seam : seams)
            if (seam > 0)
                m_seams.push_back(seam);
        std::sort(m_seams.begin(), m_seams.end());
        m_seams.erase(std::unique(m_seams.begin(), m_seams.end()), m_seams.end());
        m_block.samples = m_store.take();
    }

    // Reader: adds samples (interleaved, in order).
    void append(const qint16 *samples, qint64 count)
    {
        while (count > 0) {
            const size_t n = std::min(size_t(count) * FloopUploader::audioChannels,
                                      BlockStore::kBlockValues - m_block.count);
            std::memcpy(m_block.samples + m_block.count, samples, n * sizeof(qint16));
            m_block.count += n;
            samples += n;
            count -= qint64(n) / FloopUploader::audioChannels;
            if (m_block.count == BlockStore::kBlockValues)
                pushBlock();
        }
    }
    // Reader: whether it is so far ahead of the encoders that it should wait.
    bool readerAhead()
    {
        std::lock_guard lock(m_mutex);
        return !m_aborted && m_baseFrame + qint64(m_blocks.size()) - neededFrom() > kHeldFrames;
    }
    void endOfInput()
    {
        if (m_block.count > 0)
            pushBlock();
        {
            std::lock_guard lock(m_mutex);
            m_inputEnded = true;
        }
        m_samplesAdded.notify_all();
    }

    // Encoder threads: take pieces and encode them until there is nothing left.
    void work()
    {
        while (true) {
            std::shared_ptr<SoundPiece> piece;
            {
                std::lock_guard lock(m_mutex);
                piece = nextPiece();
            }
            if (!piece)
                return;
            QString error;
            const bool ok = encode(*piece, &error);
            {
                std::lock_guard lock(m_mutex);
                piece->finishing = true;
                piece->done = true;
                if (!ok)
                    abortLocked(error);
                ++m_changes;
            }
            m_progress.notify_all();
            if (!ok)
                m_samplesAdded.notify_all();
        }
    }

    // Writer: the oldest piece when it is done and nothing before it is left.
    std::shared_ptr<SoundPiece> takeFinished()
    {
        std::lock_guard lock(m_mutex);
        if (m_order.empty() || !m_order.begin()->second->done)
            return {};
        std::shared_ptr<SoundPiece> piece = std::move(m_order.begin()->second);
        m_order.erase(m_order.begin());
        return piece;
    }
    // Writer: whether every piece of the sound has been taken.
    bool allTaken()
    {
        std::lock_guard lock(m_mutex);
        return m_aborted || (m_frontier == kOpenEnd && m_order.empty());
    }
    // Waits until something changed since `seen` (a piece ended, an encoder
    // moved on, an error); returns what it has seen.
    quint64 waitForChange(quint64 seen)
    {
        std::unique_lock lock(m_mutex);
        m_progress.wait(lock, [&] { return m_changes != seen; });
        return m_changes;
    }
    quint64 changes()
    {
        std::lock_guard lock(m_mutex);
        return m_changes;
    }
    // Stops every encoder; the first error is the one reported.
    void abort(const QString &error)
    {
        {
            std::lock_guard lock(m_mutex);
            abortLocked(error);
        }
        m_samplesAdded.notify_all();
        m_progress.notify_all();
    }
    QString error()
    {
        std::lock_guard lock(m_mutex);
        return m_error;
    }
    // Marks an outside change (the pictures done) for waitForChange.
    void changed()
    {
        {
            std::lock_guard lock(m_mutex);
            ++m_changes;
        }
        m_progress.notify_all();
    }

private:
    void pushBlock()
    {
        {
            std::lock_guard lock(m_mutex);
            m_blocks.push_back(m_block);
            const qint64 needed = neededFrom();
            while (!m_blocks.empty() && m_baseFrame < needed) {
                m_store.give(m_blocks.front().samples);
                m_blocks.pop_front();
                ++m_baseFrame;
            }
            m_block = SoundBlock{m_store.take(), 0};
        }
        m_samplesAdded.notify_all();
    }

    // The earliest frame an encoder may still read: what running pieces have
    // not reached, and the lead of the next stretch nobody has started.
    qint64 neededFrom() const
    {
        qint64 from = m_frontier == kOpenEnd ? kOpenEnd : m_frontier - kLeadFrames;
        for (const auto &[start, piece] : m_order)
            if (!piece->finishing)
                from = std::min(from, piece->position);
        return from;
    }

    void abortLocked(const QString &error)
    {
        if (!m_aborted)
            m_error = error;
        m_aborted = true;
        ++m_changes;
    }

    // The next stretch nobody has started, else the larger half of what is
    // left of the busiest piece; null when there is nothing worth taking.
    std::shared_ptr<SoundPiece> nextPiece()
    {
        if (m_aborted)
            return {};
        const qint64 read = m_baseFrame + qint64(m_blocks.size());
        // A sound shorter than its file stated has nothing past its end.
        if (m_inputEnded && m_frontier >= read)
            m_frontier = kOpenEnd;
        auto piece = std::make_shared<SoundPiece>();
        if (m_frontier != kOpenEnd) {
            const qint64 start = m_frontier;
            piece->first = std::max<qint64>(0, start - kLeadFrames);
            piece->keepFrom = start;
            const qint64 end = start + m_claimFrames;
            if (!m_seams.empty()) {
                const auto next = std::upper_bound(m_seams.begin(), m_seams.end(), start);
                m_frontier = next == m_seams.end() ? kOpenEnd : *next;
                piece->keepTo = m_frontier;
            } else if (m_statedFrames - end < kMinSplitFrames) {
                // A short rest goes with this piece rather than making one of its own.
                m_frontier = kOpenEnd;
            } else {
                piece->keepTo = end;
                m_frontier = end;
            }
        } else {
            if (!m_seams.empty())
                return {};
            SoundPiece *busiest = nullptr;
            qint64 busiestFrom = 0, busiestEnd = 0;
            for (const auto &[start, running] : m_order) {
                if (running->finishing)
                    continue;
                const qint64 end = running->keepTo != kOpenEnd ? running->keepTo
                                   : m_inputEnded          ? read
                                                           : std::max(m_statedFrames, read);
                const qint64 from = std::max(running->position, running->keepFrom);
                if (end - from > busiestEnd - busiestFrom) {
                    busiest = running.get();
                    busiestFrom = from;
                    busiestEnd = end;
                }
            }
            if (!busiest || busiestEnd - busiestFrom < kMinSplitFrames)
                return {};
            // The busy encoder goes on to the split, the new one starts a lead
            // before it: equal work for both.
            const qint64 split = (busiestFrom + busiestEnd + kLeadFrames + 1) / 2;
            piece->first = split - kLeadFrames;
            piece->keepFrom = split;
            piece->keepTo = busiest->keepTo;
            busiest->keepTo = split;
        }
        piece->position = piece->first;
        m_order.emplace(piece->keepFrom, piece);
        return piece;
    }

    bool encode(SoundPiece &piece, QString *error)
    {
        AvCodecContext encoder = openAudioEncoder(m_globalHeader, error);
        if (encoder.isNull())
            return false;
        const int channels = FloopUploader::audioChannels;
        // One frame, refilled: the encoder copies what it is sent.
        AvFrame frame = AvFrame::audio(AV_SAMPLE_FMT_FLTP, encoder->ch_layout, encoder->sample_rate,
                                       int(kFrameSamples));
        if (frame.isNull()) {
            *error = AvError::text(AVERROR(ENOMEM));
            return false;
        }
        std::vector<AvPacket> made;
        while (true) {
            SoundBlock block;
            {
                std::unique_lock lock(m_mutex);
                m_samplesAdded.wait(lock, [&] {
                    return m_aborted || m_inputEnded || piece.position < m_baseFrame + qint64(m_blocks.size());
                });
                if (m_aborted)
                    return false;
                const qint64 feedEnd = piece.keepTo == kOpenEnd ? kOpenEnd : piece.keepTo + kTailFrames;
                if (piece.position >= feedEnd || piece.position >= m_baseFrame + qint64(m_blocks.size())) {
                    // From here on its part is fixed.
                    piece.finishing = true;
                    break;
                }
                // Blocks are given back only behind every running piece.
                block = m_blocks[size_t(piece.position - m_baseFrame)];
            }
            const int n = int(block.count) / channels;
            const int writable = av_frame_make_writable(frame.get());
            if (writable < 0) {
                *error = AvError::text(writable);
                return false;
            }
            frame->nb_samples = n;
            // As the resampler scales 16-bit samples to floats.
            for (int c = 0; c < channels; ++c) {
                auto *to = reinterpret_cast<float *>(frame->data[c]);
                for (int i = 0; i < n; ++i)
                    to[i] = float(block.samples[size_t(i * channels + c)]) * (1.0f / 32768.0f);
            }
            frame->pts = piece.position * kFrameSamples;
            if (!encodeInto(encoder, frame.get(), made, error))
                return false;
            bool report = false;
            {
                std::lock_guard lock(m_mutex);
                ++piece.position;
                if (piece.position % kProgressFrames == 0) {
                    ++m_changes;
                    report = true;
                }
            }
            if (report)
                m_progress.notify_all();
        }
        if (!encodeInto(encoder, nullptr, made, error))
            return false;
        // The first piece also keeps the encoder's priming, before time 0.
        const qint64 keepFrom = piece.keepFrom == 0 ? std::numeric_limits<qint64>::min() : piece.keepFrom * kFrameSamples;
        const qint64 keepTo = piece.keepTo == kOpenEnd ? kOpenEnd : piece.keepTo * kFrameSamples;
        for (AvPacket &packet : made)
            if (packet->pts >= keepFrom && packet->pts < keepTo)
                piece.packets.push_back(std::move(packet));
        return true;
    }

    const qint64 m_statedFrames;
    const qint64 m_claimFrames;
    const bool m_globalHeader;
    std::vector<qint64> m_seams; // fixed starts of pieces; empty: split as threads come free
    BlockStore m_store; // guarded by m_mutex
    SoundBlock m_block; // the reader's block being filled

    std::mutex m_mutex;
    std::condition_variable m_samplesAdded, m_progress;
    std::deque<SoundBlock> m_blocks;
    qint64 m_baseFrame = 0; // frame of m_blocks.front()
    bool m_inputEnded = false;
    qint64 m_frontier = 0;  // first frame of the sound nobody has started
    std::map<qint64, std::shared_ptr<SoundPiece>> m_order; // by the first frame of their own part
    quint64 m_changes = 0;
    bool m_aborted = false;
    QString m_error;
};
} // namespace

void FloopUploader::prepareVideoAssembly()
{
    if (avLibraries().isLoaded())
        return;
    // A failed load is reported by the assembly itself, when it loads again.
    AvBackground::pool()->start([] { avLibraries().load(); });
}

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
                               QStringList *lines, const QList<qint64> &seams)
{
    const auto log = [lines](const QString &message) {
        Log::line(QStringLiteral("FloopUploader"), message);
        if (lines)
            lines->append(message);
    };
    QString error;
    AvInput input;
    const bool opened = input.open(audioPath, AvInput::Kind::Recording, &error, AvInput::Probe::UnlessPcmWav);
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

    // The caller's picture, else black; the same picture at 0 s and at the last
    // whole second. Audio under one second has only the first: a second picture
    // at the same time would be rejected by the muxer.
    const qint64 lastSecond = qint64(std::trunc(duration));
    const qint64 endMs = qint64(std::llround(duration * 1000.0));
    const qint64 lastPts = lastSecond > 0 ? lastSecond * 1000 : 0;
    const qint64 lastDuration = std::max<qint64>(endMs - lastPts, 1);
    std::vector<AvPacket> videoPackets;
    QString videoError;
    std::atomic<bool> videoDone{false};
    const auto encodePictures = [&]() {
        if (!video.open(&videoError))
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
        // What is no longer needed goes before the encoder's busiest moment,
        // the flush, where the assembly's memory peaks: the placeholder here,
        // the converted picture once the encoder has its copies.
        picture = QImage();
        if (!frame.isNull()) {
            frame->pts = 0;
            bool ok = encodeInto(video, frame.get(), videoPackets, &videoError);
            if (ok && lastSecond > 0) {
                frame->pts = lastPts;
                ok = encodeInto(video, frame.get(), videoPackets, &videoError);
            }
            if (!ok)
                return false;
            frame = AvFrame::none();
        }
        if (!encodeInto(video, nullptr, videoPackets, &videoError))
            return false;
        for (AvPacket &packet : videoPackets)
            if (packet->pts == lastPts)
                packet->duration = lastDuration;
        return true;
    };

    // The sound, encoded in pieces by every thread; one thread first opens the
    // picture encoder and encodes the pictures (as costly as a few seconds of
    // sound), and the pieces even out around it.
    const int encoderThreads = std::clamp(usableCpus(), 1, kMaxEncoderThreads);
    SoundPieces pieces(qint64(std::ceil(duration * audioSampleRate / double(kFrameSamples))), encoderThreads,
                       globalHeader, seams);
    std::vector<std::thread> threads;
    for (int i = 0; i < encoderThreads; ++i)
        threads.emplace_back([&, i] {
            if (i == 0) {
                encodePictures();
                videoDone = true;
                pieces.changed();
            }
            pieces.work();
        });

    // Written in order: the pictures (with the file's header once the picture
    // encoder is open), then the sound piece by piece as they are done.
    QString writeError;
    bool videoWritten = false;
    AVStream *videoStream = nullptr;
    AVStream *audioStream = nullptr;
    // The sound stream is described by an encoder of its own: every piece's
    // encoder has the same settings and so the same header.
    const auto startFile = [&]() {
        AvCodecContext audioHeader = openAudioEncoder(globalHeader, &writeError);
        if (audioHeader.isNull())
            return false;
        videoStream = out.addStream(video, &writeError);
        audioStream = videoStream ? out.addStream(audioHeader, &writeError) : nullptr;
        if (!audioStream || !out.writeHeader(&writeError))
            return false;
        log(QStringLiteral("Writer + Reader started"));
        log(QStringLiteral("Writing video frames..."));
        return true;
    };
    const AVRational audioTimeBase = {1, audioSampleRate};
    const auto writeReady = [&]() {
        if (!writeError.isEmpty())
            return;
        if (!videoWritten) {
            if (!videoDone)
                return;
            videoWritten = true;
            if (!videoError.isEmpty())
                writeError = videoError;
            else if (startFile())
                for (AvPacket &packet : videoPackets)
                    if (writeError.isEmpty())
                        out.write(packet.get(), video->time_base, videoStream, &writeError);
            videoPackets.clear();
            // The picture encoder keeps tens of megabytes of frames and tables:
            // its stream is described, nothing needs it while the sound goes on.
            video = AvCodecContext();
            if (writeError.isEmpty())
                log(QStringLiteral("Video frames done"));
        }
        while (writeError.isEmpty()) {
            const std::shared_ptr<SoundPiece> piece = pieces.takeFinished();
            if (!piece)
                break;
            for (AvPacket &packet : piece->packets)
                if (writeError.isEmpty())
                    out.write(packet.get(), audioTimeBase, audioStream, &writeError);
        }
        if (!writeError.isEmpty())
            pieces.abort(writeError);
    };

    // The sound, decoded and converted buffer by buffer; a reader that stops
    // early ends the copy and the file is finished with what it has.
    AvResampler resampler(AV_SAMPLE_FMT_S16, audioSampleRate, audioChannels);
    qint64 buffersAppended = 0;
    AvPacket packet;
    AvFrame decoded;
    // A recording in the stored format already (the usual WAV) is taken as it
    // is; the resampler, once it has had a frame, takes every frame after it,
    // as it may hold some back.
    bool resampling = false;
    const auto convert = [&](const AVFrame *frame) {
        if (!resampling && frame && frame->format == AV_SAMPLE_FMT_S16 && frame->sample_rate == audioSampleRate
            && frame->ch_layout.nb_channels == audioChannels) {
            pieces.append(reinterpret_cast<const qint16 *>(frame->data[0]), frame->nb_samples);
        } else {
            resampling = resampling || frame;
            AvFrame converted = resampler.convert(frame, &writeError);
            if (converted.isNull() || !writeError.isEmpty()) {
                pieces.abort(writeError);
                return false;
            }
            pieces.append(reinterpret_cast<const qint16 *>(converted->data[0]), converted->nb_samples);
        }
        // Far enough ahead of the encoders: write what they have done until
        // they catch up.
        quint64 seen = pieces.changes();
        while (writeError.isEmpty() && pieces.readerAhead()) {
            writeReady();
            seen = pieces.waitForChange(seen);
        }
        // An encoder that failed ends the reading.
        if (writeError.isEmpty())
            writeError = pieces.error();
        return writeError.isEmpty();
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
        writeReady();
    }
    if (writeError.isEmpty())
        convert(nullptr);
    pieces.endOfInput();
    quint64 seen = pieces.changes();
    while (true) {
        writeReady();
        if (!writeError.isEmpty() || (videoWritten && pieces.allTaken()))
            break;
        seen = pieces.waitForChange(seen);
    }
    for (std::thread &thread : threads)
        thread.join();
    if (writeError.isEmpty())
        writeError = pieces.error();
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
