#include "PageSoundWriter.h"

#include "AvAudioFifo.h"
#include "AvBackground.h"
#include "AvCodecContext.h"
#include "AvFrame.h"
#include "AvOutput.h"
#include "AvResampler.h"
#include "Log.h"
#include "PositionalIo.h"
#include "RegularFile.h"
#include "WavHeader.h"

#include <QCoreApplication>
#include <QFile>
#include <QPointer>
#include <QtEndian>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

namespace {
const QString kComponent = QStringLiteral("PageSoundWriter");
constexpr int kHeaderBytes = 44;
constexpr int kBytesPerFrame = 2;
// A power cut loses at most about this much of what was written.
constexpr qint64 kSyncEveryMs = 5000;
// A page that says it began this long after its film is not believed.
constexpr qint64 kLatestLeadMs = 10 * 60 * 1000;
// How far back a page may still say that sound went missing: the sound this
// close to the end is not encoded yet and moves when silence goes in before
// it. Longer than the page watches its sound's arrival before it decides.
constexpr qint64 kMovableSeconds = 30;

bool readAll(int fd, char *data, qint64 size, qint64 offset, QString *error)
{
    const qint64 n = PositionalIo::readAt(fd, data, size, offset);
    if (n == size)
        return true;
    *error = n < 0 ? QString::fromLocal8Bit(std::strerror(errno)) : QStringLiteral("the sound file is shorter");
    return false;
}

bool writeAll(int fd, const char *data, qint64 size, qint64 offset, QString *error)
{
    if (PositionalIo::writeAt(fd, data, size, offset))
        return true;
    *error = errno ? QString::fromLocal8Bit(std::strerror(errno)) : QStringLiteral("nothing written");
    return false;
}
} // namespace

namespace {
// The page's sound encoded as it comes, so the film's join only copies it: a
// stop then waits for the last piece, not for hours of sound to be encoded.
struct EncodedSound {
    AvOutput out;
    AvCodecContext encoder;
    AVStream *stream = nullptr;
    std::unique_ptr<AvResampler> resampler;
    std::unique_ptr<AvAudioFifo> fifo;
    long long samples = 0;
    int inRate = 0;

    bool open(int fd, int rate, QString *error)
    {
        inRate = rate;
        if (!out.openFd(fd, "adts", error))
            return false;
        encoder = AvCodecContext::encoder("aac", error);
        if (encoder.isNull())
            return false;
        encoder->sample_rate = PageSoundWriter::encodedRate;
        encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
        av_channel_layout_default(&encoder->ch_layout, PageSoundWriter::encodedChannels);
        encoder->bit_rate = PageSoundWriter::encodedBitRate;
        encoder->time_base = AVRational{1, PageSoundWriter::encodedRate};
        if (!encoder.open(error))
            return false;
        stream = out.addStream(encoder, error);
        if (!stream || !out.writeHeader(error))
            return false;
        resampler = std::make_unique<AvResampler>(AV_SAMPLE_FMT_FLTP, PageSoundWriter::encodedRate,
                                                  PageSoundWriter::encodedChannels);
        fifo = std::make_unique<AvAudioFifo>(AV_SAMPLE_FMT_FLTP, PageSoundWriter::encodedRate,
                                             PageSoundWriter::encodedChannels);
        return true;
    }

    bool drain(bool all, QString *error)
    {
        const int frameSize = encoder->frame_size > 0 ? encoder->frame_size : 1024;
        while (fifo->size() >= frameSize || (all && fifo->size() > 0)) {
            AvFrame frame = fifo->read(std::min(frameSize, fifo->size()), error);
            if (frame.isNull() || !error->isEmpty())
                return false;
            frame->pts = samples;
            samples += frame->nb_samples;
            if (!out.encode(encoder, stream, frame.get(), error))
                return false;
        }
        return true;
    }

    // `frames` 16-bit mono samples; silence where `s16` is null.
    bool push(const char *s16, qint64 frames, QString *error)
    {
        while (frames > 0) {
            const int count = int(std::min<qint64>(frames, inRate));
            AVChannelLayout mono;
            av_channel_layout_default(&mono, 1);
            AvFrame frame = AvFrame::audio(AV_SAMPLE_FMT_S16, mono, inRate, count);
            if (frame.isNull())
                return false;
            if (s16) {
                std::memcpy(frame->data[0], s16, size_t(count) * 2);
                s16 += qint64(count) * 2;
            } else {
                av_samples_set_silence(frame->extended_data, 0, count, 1, AV_SAMPLE_FMT_S16);
            }
            frames -= count;
            AvFrame converted = resampler->convert(frame.get(), error);
            if (converted.isNull() || !error->isEmpty())
                return false;
            if (converted->nb_samples > 0 && !fifo->write(converted.get(), error))
                return false;
            if (!drain(false, error))
                return false;
        }
        return true;
    }

    bool finish(QString *error)
    {
        AvFrame rest = resampler->convert(nullptr, error);
        if (rest.isNull() || !error->isEmpty())
            return false;
        if (rest->nb_samples > 0 && !fifo->write(rest.get(), error))
            return false;
        return drain(true, error) && out.encode(encoder, stream, nullptr, error) && out.finish(error);
    }
};
} // namespace

struct PageSoundWriter::Job {
    bool finish = false;
    qint64 at = 0;
    // Silence this long goes in at `at`, moving the sound from there on.
    qint64 hole = 0;
    int rate = 0;
    std::optional<qint64> startedAtMs;
    QVariant data;
    // How long the recording had run when the piece came.
    qint64 elapsedMs = 0;
    std::function<void(Result)> done;
};

struct PageSoundWriter::State {
    QString path;
    qint64 filmStartedAtMs = 0;
    qint64 aheadMs = PageSoundWriter::defaultAheadMs;
    std::mutex mutex;
    std::deque<Job> jobs;
    bool running = false;
    // Owned by the one job running at a time.
    int fd = -1;
    bool closed = false;
    int rate = 0;
    qint64 lead = -1;     // frames of silence before the page's first sample
    qint64 next = 0;      // the page's frame the next piece should begin at
    qint64 frames = 0;    // frames on disk, lead included
    qint64 syncedFrames = 0;
    int pieces = 0;
    QString error;
    bool notOwn = false; // a file of the recording was refused for what was there
    // The same sound encoded; dropped (and its file removed) on any failure,
    // the join then encodes the WAV itself.
    std::unique_ptr<EncodedSound> encoded;
    qint64 encodedFrames = 0;
    // The zeros' stretches of the sound encoded so far.
    std::optional<PageWav::DropoutScan> scan;
    bool encodingFailed = false;
    bool encodedCreated = false;

    QString encodedPath() const { return PageSoundWriter::encodedPathFor(path); }

    // The piece of `count` frames that lies at `position` in the file: the
    // silence before it (the lead, a hole) and its samples.
    void encode(qint64 position, const char *s16, qint64 count)
    {
        if (encodingFailed)
            return;
        QString failure;
        if (!encoded)
            return;
        if (position > encodedFrames && !encoded->push(nullptr, position - encodedFrames, &failure))
            return dropEncoded(failure);
        if (!encoded->push(s16, count, &failure))
            return dropEncoded(failure.isEmpty() ? QStringLiteral("the encoder failed") : failure);
        encodedFrames = position + count;
    }

    // The file's sound before `until` (frames of the file) that is not
    // encoded yet, as it lies there. Only a film's sound is joined; an audio
    // recording is its WAV.
    void encodeUpTo(qint64 until)
    {
        if (encodingFailed || filmStartedAtMs <= 0 || fd < 0 || until <= encodedFrames)
            return;
        QByteArray buffer;
        while (encodedFrames < until && !encodingFailed) {
            const qint64 count = std::min<qint64>(until - encodedFrames, std::max(rate, 1));
            buffer.resize(count * kBytesPerFrame);
            QString failure;
            if (!readAll(fd, buffer.data(), buffer.size(), kHeaderBytes + encodedFrames * kBytesPerFrame, &failure))
                return dropEncoded(QStringLiteral("cannot read the sound back: ") + failure);
            if (!scan)
                scan.emplace(1, rate, PageWav::gapSeconds);
            scan->feed(buffer.constData(), count);
            encode(encodedFrames, buffer.constData(), count);
        }
    }

    // The encoded sound is whole: it ends where the file does.
    void finishEncoded()
    {
        if (!encoded)
            return;
        QString failure;
        if (encodedFrames != frames || !encoded->finish(&failure))
            return dropEncoded(failure.isEmpty() ? QStringLiteral("it does not end with the sound") : failure);
        encoded.reset();
    }

    void dropEncoded(const QString &why)
    {
        Log::line(kComponent, QStringLiteral("the sound is encoded at the join instead: ") + why);
        encoded.reset();
        encodingFailed = true;
        if (std::exchange(encodedCreated, false))
            QFile::remove(encodedPath());
    }

    ~State()
    {
        if (fd >= 0)
            ::close(fd);
    }

    void write(Job &job, const QPointer<PageSoundWriter> &owner)
    {
        ++pieces;
        if (!error.isEmpty() || closed)
            return;
        if (rate == 0)
            rate = job.rate;
        if (job.rate != rate) {
            Log::line(kComponent, QStringLiteral("dropped a piece at another rate"));
            return;
        }
        QByteArray base64 = job.data.typeId() == QMetaType::QString ? job.data.toString().toLatin1()
                                                                      : job.data.toByteArray();
        job.data = QVariant();
        const auto decoded = QByteArray::fromBase64Encoding(std::move(base64), QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) {
            Log::line(kComponent, QStringLiteral("dropped a piece that is no Base64"));
            return;
        }
        QByteArray samples = decoded.decoded;
        qint64 count = samples.size() / kBytesPerFrame;
        qint64 at = job.at;
        // Sound is handed over after it was made: nothing of it lies past the
        // time the recording has run. A piece that claims such a place, in one
        // step or in many, would leave a file of silence that large.
        const qint64 latest = (job.elapsedMs + aheadMs) * rate / 1000;
        if (lead < 0) {
            lead = leadFrames(filmStartedAtMs, job.startedAtMs, rate);
            if (lead > latest)
                lead = 0;
        }
        if (lead + at + count > latest) {
            Log::line(kComponent, QStringLiteral("dropped a piece at ") + QString::number(at * 1000 / rate)
                                      + QStringLiteral(" ms, past the ") + QString::number(job.elapsedMs)
                                      + QStringLiteral(" ms the recording has run"));
            return;
        }
        // Sound already on disk is not laid twice; a piece that leaves room
        // after the last one leaves silence there.
        if (at < next) {
            const qint64 skip = std::min(count, next - at);
            at += skip;
            count -= skip;
            samples.remove(0, skip * kBytesPerFrame);
        }
        if (count <= 0)
            return;
        if (fd < 0 && !open())
            return fail(owner);
        const qint64 end = lead + at + count;
        if (!writeAll(fd, samples.constData(), count * kBytesPerFrame, kHeaderBytes + (lead + at) * kBytesPerFrame, &error))
            return fail(owner);
        const QByteArray header = wavHeader(rate, std::max(frames, end));
        if (!writeAll(fd, header.constData(), header.size(), 0, &error))
            return fail(owner);
        frames = std::max(frames, end);
        next = at + count;
        encodeUpTo(frames - kMovableSeconds * rate);
        if ((frames - syncedFrames) * 1000 >= kSyncEveryMs * rate) {
            ::fdatasync(fd);
            syncedFrames = frames;
        }
        tell(owner);
    }

    // The page found sound missing at its frame `job.at`, before sound it
    // had already handed over: silence as long goes in there, and what lies
    // after it moves on. Only the last seconds can move (kMovableSeconds): a
    // hole said before them goes where they begin.
    void insertHole(const Job &job, const QPointer<PageSoundWriter> &owner)
    {
        if (!error.isEmpty() || closed || rate <= 0 || lead < 0 || job.hole == 0 || job.at >= next)
            return;
        if (job.hole < 0)
            return cutStart(job, owner);
        // Silence moves the sound after it on: nothing may end up past the
        // time the recording has run, however the holes are stepped.
        if (lead + next + job.hole > (job.elapsedMs + aheadMs) * rate / 1000) {
            Log::line(kComponent, QStringLiteral("dropped a hole that would lay sound past the ") + QString::number(job.elapsedMs)
                                      + QStringLiteral(" ms the recording has run"));
            return;
        }
        const qint64 earliest = std::max(encodedFrames - lead, next - kMovableSeconds * rate);
        const qint64 at = std::max<qint64>({job.at, earliest, 0});
        if (at > job.at)
            Log::line(kComponent, QStringLiteral("a hole said ") + QString::number((at - job.at) * 1000 / rate)
                                      + QStringLiteral(" ms too late for its place goes in later"));
        const qint64 from = lead + at;
        const qint64 to = lead + next;
        QByteArray moved(std::max<qint64>(0, to - from) * kBytesPerFrame, Qt::Uninitialized);
        if (!moved.isEmpty() && !readAll(fd, moved.data(), moved.size(), kHeaderBytes + from * kBytesPerFrame, &error))
            return fail(owner);
        // The sound goes to its new place before silence covers its old one:
        // a kill in between leaves some of it twice, never lost.
        if (!writeAll(fd, moved.constData(), moved.size(), kHeaderBytes + (from + job.hole) * kBytesPerFrame, &error))
            return fail(owner);
        const QByteArray quiet(std::min<qint64>(job.hole, std::max(rate, 1)) * kBytesPerFrame, '\0');
        for (qint64 done = 0; done < job.hole;) {
            const qint64 n = std::min<qint64>(job.hole - done, quiet.size() / kBytesPerFrame);
            if (!writeAll(fd, quiet.constData(), n * kBytesPerFrame, kHeaderBytes + (from + done) * kBytesPerFrame, &error))
                return fail(owner);
            done += n;
        }
        frames = std::max(frames, to + job.hole);
        next += job.hole;
        const QByteArray header = wavHeader(rate, frames);
        if (!writeAll(fd, header.constData(), header.size(), 0, &error))
            return fail(owner);
        tell(owner);
    }

    // The page found that the first `-job.hole` frames it handed over came
    // from before its recording started: they go, and the sound after them
    // moves back (only while it can move, see insertHole()).
    void cutStart(const Job &job, const QPointer<PageSoundWriter> &owner)
    {
        const qint64 cut = std::min(-job.hole, next);
        if (job.at != 0 || cut <= 0 || lead < encodedFrames || next > kMovableSeconds * rate) {
            Log::line(kComponent, QStringLiteral("the sound from before the page's start stays: it cannot move any more"));
            return;
        }
        const qint64 to = lead + next;
        QByteArray moved((next - cut) * kBytesPerFrame, Qt::Uninitialized);
        if (!moved.isEmpty() && !readAll(fd, moved.data(), moved.size(), kHeaderBytes + (lead + cut) * kBytesPerFrame, &error))
            return fail(owner);
        if (!writeAll(fd, moved.constData(), moved.size(), kHeaderBytes + lead * kBytesPerFrame, &error))
            return fail(owner);
        frames = to - cut;
        next -= cut;
        const QByteArray header = wavHeader(rate, frames);
        if (!writeAll(fd, header.constData(), header.size(), 0, &error) || ::ftruncate(fd, off_t(kHeaderBytes + frames * kBytesPerFrame)) != 0) {
            if (error.isEmpty())
                error = QString::fromLocal8Bit(std::strerror(errno));
            return fail(owner);
        }
        tell(owner);
    }

    // The recording's files are made new, never through what is there.
    bool open()
    {
        fd = RegularFile::create(path, &error, &notOwn);
        if (fd < 0)
            return false;
        // Only a film's sound is joined; an audio recording is its WAV.
        if (filmStartedAtMs > 0) {
            const int encodedFd = RegularFile::create(encodedPath(), &error, &notOwn);
            if (encodedFd < 0) {
                if (notOwn) {
                    // Nothing of this recording's sound is kept beside what was planted.
                    ::close(std::exchange(fd, -1));
                    QFile::remove(path);
                    return false;
                }
                dropEncoded(error);
                error.clear();
            } else {
                encodedCreated = true;
                encoded = std::make_unique<EncodedSound>();
                QString failure;
                if (!encoded->open(encodedFd, rate, &failure))
                    dropEncoded(failure);
            }
        }
        const QByteArray header = wavHeader(rate, 0);
        return writeAll(fd, header.constData(), header.size(), 0, &error);
    }

    void fail(const QPointer<PageSoundWriter> &owner)
    {
        if (error.isEmpty())
            error = QStringLiteral("cannot write the sound");
        // What a piece left half written goes: the file stays the sound up to
        // the last whole piece, as its header says.
        if (fd >= 0 && ::ftruncate(fd, off_t(kHeaderBytes + frames * kBytesPerFrame)) == 0) {
            const QByteArray header = wavHeader(rate, frames);
            QString ignored;
            writeAll(fd, header.constData(), header.size(), 0, &ignored);
        }
        Log::line(kComponent, path + QStringLiteral(": ") + error + QStringLiteral("; the sound after ")
                                  + QString::number(rate > 0 ? frames * 1000 / rate : 0)
                                  + QStringLiteral(" ms is not written"));
        tell(owner);
    }

    void tell(const QPointer<PageSoundWriter> &owner)
    {
        const qint64 f = frames;
        const int r = rate;
        const QString e = error;
        const bool refused = notOwn;
        QMetaObject::invokeMethod(qApp, [owner, f, r, e, refused] {
            if (owner)
                owner->written(f, r, e, refused);
        }, Qt::QueuedConnection);
    }

    Result finish()
    {
        if (!error.isEmpty() && encoded)
            dropEncoded(error);
        if (error.isEmpty())
            encodeUpTo(frames);
        finishEncoded();
        if (fd >= 0) {
            ::fdatasync(fd);
            ::close(fd);
            fd = -1;
        }
        closed = true;
        Result result;
        result.path = path;
        result.rate = rate;
        result.frames = frames;
        result.leadFrames = std::max<qint64>(0, lead);
        if (!encodingFailed && filmStartedAtMs > 0 && frames > 0 && encodedFrames == frames) {
            result.encodedPath = encodedPath();
            if (scan)
                result.dropouts = scan->finish();
        }
        result.pieces = pieces;
        result.error = error;
        result.notOwn = notOwn;
        return result;
    }
};

PageSoundWriter::PageSoundWriter(QString path, qint64 filmStartedAtMs, QObject *parent)
    : PageSoundWriter(std::move(path), filmStartedAtMs, QElapsedTimer(), defaultAheadMs, parent)
{
}

PageSoundWriter::PageSoundWriter(QString path, qint64 filmStartedAtMs, QElapsedTimer recordingClock, qint64 aheadMs,
                                 QObject *parent)
    : QObject(parent), m_path(std::move(path)), m_state(std::make_shared<State>()), m_clock(recordingClock)
{
    m_state->aheadMs = aheadMs;
    if (!m_clock.isValid())
        m_clock.start();
    m_state->path = m_path;
    m_state->filmStartedAtMs = filmStartedAtMs;
}

PageSoundWriter::~PageSoundWriter() = default;

bool PageSoundWriter::isDiskFull(const QString &error)
{
    return error == QString::fromLocal8Bit(std::strerror(ENOSPC)) || error == QString::fromLocal8Bit(std::strerror(EDQUOT));
}

QString PageSoundWriter::encodedPathFor(const QString &soundPath)
{
    QString path = soundPath;
    const qsizetype dot = path.lastIndexOf(QStringLiteral(".wav"));
    return dot > path.lastIndexOf(QLatin1Char('/')) ? path.replace(dot, 4, QStringLiteral(".aac")) : path + QStringLiteral(".aac");
}

qint64 PageSoundWriter::leadFrames(qint64 filmStartedAtMs, std::optional<qint64> pageStartedAtMs, int rate)
{
    if (filmStartedAtMs <= 0 || !pageStartedAtMs || rate <= 0)
        return 0;
    const qint64 ms = *pageStartedAtMs - filmStartedAtMs;
    return ms > 0 && ms < kLatestLeadMs ? ms * rate / 1000 : 0;
}

QByteArray PageSoundWriter::wavHeader(int rate, qint64 frames) { return WavHeader::make(rate, frames); }

bool PageSoundWriter::append(qint64 at, int rate, std::optional<qint64> startedAtMs, QVariant data)
{
    if (m_finishing || at < 0 || rate < 8000 || rate > 384000
        || (data.typeId() != QMetaType::QString && data.typeId() != QMetaType::QByteArray))
        return false;
    ++m_pieces;
    Job job;
    job.at = at;
    job.rate = rate;
    job.startedAtMs = startedAtMs;
    job.data = std::move(data);
    job.elapsedMs = m_clock.elapsed();
    enqueue(std::move(job));
    return true;
}

bool PageSoundWriter::insertSilence(qint64 at, qint64 frames)
{
    if (m_finishing || at < 0 || frames == 0 || (frames < 0 && at != 0))
        return false;
    Job job;
    job.at = at;
    job.hole = frames;
    job.elapsedMs = m_clock.elapsed();
    enqueue(std::move(job));
    return true;
}

void PageSoundWriter::finish(std::function<void(Result)> done)
{
    m_finishing = true;
    Job job;
    job.finish = true;
    job.done = std::move(done);
    enqueue(std::move(job));
}

void PageSoundWriter::enqueue(Job job)
{
    {
        std::lock_guard lock(m_state->mutex);
        m_state->jobs.push_back(std::move(job));
        if (std::exchange(m_state->running, true))
            return;
    }
    // One job at a time, in order, for as long as there are any.
    AvBackground::pool()->start([state = m_state, self = QPointer<PageSoundWriter>(this)] {
        for (;;) {
            Job next;
            {
                std::lock_guard lock(state->mutex);
                if (state->jobs.empty()) {
                    state->running = false;
                    return;
                }
                next = std::move(state->jobs.front());
                state->jobs.pop_front();
            }
            if (next.hole != 0) {
                state->insertHole(next, self);
                continue;
            }
            if (!next.finish) {
                state->write(next, self);
                continue;
            }
            const Result result = state->finish();
            QMetaObject::invokeMethod(qApp, [done = std::move(next.done), result] {
                if (done)
                    done(result);
            }, Qt::QueuedConnection);
        }
    });
}

void PageSoundWriter::written(qint64 frames, int rate, const QString &error, bool notOwn)
{
    m_frames = frames;
    m_rate = rate;
    if (!error.isEmpty() && m_error.isEmpty()) {
        m_error = error;
        m_notOwn = notOwn;
        if (onFailed)
            onFailed(error);
    }
}
