/*
 * Encodes pictures to an MP4 file on a worker thread. open builds the encoder and starts run();
 * append puts pictures on m_queue under m_mutex, and run() takes them one by one, fits them to the
 * frame, converts and encodes them. finish sets m_closing, waits until the queue is drained, then
 * flushes the codec and closes the file. append does not enforce the queue limit, so callers ask
 * isReadyForMoreMediaData first.
 */
#include "CallVideoWriter.h"

#include "AvCodecContext.h"
#include "AvError.h"
#include "AvFrame.h"
#include "AvOutput.h"
#include "AvScaler.h"

#include <QFile>
#include <QPainter>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

// lastPts starts at -1 so that frame 0 passes the test in run() for a rising number.
struct CallVideoWriter::Encoder {
    AvOutput output;
    AvCodecContext codec;
    AVStream *stream = nullptr;
    long long lastPts = -1;
};

CallVideoWriter::CallVideoWriter() = default;

CallVideoWriter::~CallVideoWriter()
{
    // Destroying a std::thread that is still joinable ends the program, so the thread is joined
    // here, which may block.
    finish();
}

bool CallVideoWriter::open(const QString &path, QString *error)
{
    // Kept local until every step has worked: after a failure m_encoder stays null, append ignores
    // pictures and finish returns false.
    auto encoder = std::make_unique<Encoder>();
    QFile::remove(path);
    if (!encoder->output.open(path, "mp4", error))
        return false;
    encoder->codec = AvCodecContext::encoder("libx264", error);
    if (encoder->codec.isNull())
        return false;
    AvCodecContext &c = encoder->codec;
    c->width = width;
    c->height = height;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    // With a tick of 1/24 s the frame number is itself the timestamp: frame 48 is shown at 2 s.
    c->time_base = AVRational{1, framesPerSecond};
    c->framerate = AVRational{framesPerSecond, 1};
    c->bit_rate = bitRate;
    c->gop_size = keyFrameInterval;
    c->max_b_frames = 0;
    // Frames arrive in real time: a fast preset keeps the encoder ahead of the clock.
    av_opt_set(c->priv_data, "preset", "veryfast", 0);
    // The flag only takes effect when set before the codec is opened.
    if (encoder->output.needsGlobalHeader())
        c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (!c.open(error))
        return false;
    encoder->stream = encoder->output.addStream(c, error);
    if (!encoder->stream || !encoder->output.writeHeader(error))
        return false;
    // Must be in place before the thread starts, because run() uses m_encoder without a null test.
    m_encoder = std::move(encoder);
    m_thread = std::thread([this] { run(); });
    return true;
}

bool CallVideoWriter::isReadyForMoreMediaData() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_encoder && !m_closing && int(m_queue.size()) < maxPendingFrames;
}

void CallVideoWriter::append(const QImage &picture, long long frameNumber)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_encoder || m_closing)
            return;
        m_queue.push_back(Pending{picture, frameNumber});
    }
    m_wake.notify_one();
}

bool CallVideoWriter::finish()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Later calls, such as the destructor's, get the stored result.
        if (m_finished)
            return m_ok;
        m_closing = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable())
        m_thread.join();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_finished = true;
    if (!m_encoder)
        return m_ok = false;
    QString error;
    // The null frame flushes pictures still held in the codec. The file is finished even when this
    // fails, as `&& ok` comes last.
    bool ok = m_ok && m_encoder->output.encode(m_encoder->codec, m_encoder->stream, nullptr, &error);
    ok = m_encoder->output.finish(&error) && ok;
    m_encoder.reset();
    return m_ok = ok;
}

void CallVideoWriter::run()
{
    for (;;) {
        Pending next;
        {
            // The lock covers only the queue, so append does not wait for an encode.
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [this] { return m_closing || !m_queue.empty(); });
            if (m_queue.empty())
                return; // closing and nothing left
            next = std::move(m_queue.front());
            m_queue.pop_front();
        }
        // After a failure pictures are still taken off, so the queue empties and finish can
        // return. Timestamps must rise: after frame 5, another 5 or a 4 is dropped, while a jump
        // to 8 is fine.
        if (!m_ok || next.frameNumber <= m_encoder->lastPts)
            continue;
        QString error;
        AvFrame frame = AvScaler::fromImage(fillFrame(next.picture), AV_PIX_FMT_YUV420P, width, height, &error);
        if (frame.isNull())
            continue;
        frame->pts = next.frameNumber;
        if (!m_encoder->output.encode(m_encoder->codec, m_encoder->stream, frame.get(), &error)) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_ok = false;
            continue;
        }
        m_encoder->lastPts = next.frameNumber;
    }
}

QImage CallVideoWriter::fillFrame(const QImage &picture)
{
    QImage frame(width, height, QImage::Format_ARGB32);
    frame.fill(Qt::black);
    if (picture.isNull() || picture.width() <= 0 || picture.height() <= 0)
        return frame;
    // The larger ratio covers the frame. A 1920x1080 picture gives max(0.5625, 1.778), is drawn
    // about 3413x1920 and starts at x = -1167, so both sides are cut.
    const double scale = std::max(double(width) / picture.width(), double(height) / picture.height());
    const double w = picture.width() * scale;
    const double h = picture.height() * scale;
    QPainter painter(&frame);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRectF((width - w) / 2.0, (height - h) / 2.0, w, h), picture);
    return frame;
}
