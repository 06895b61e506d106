#include "CallRecorderCapture.h"

#include "CallVideoWriter.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <xcb/xcb.h>

namespace {
// Whether pictures of `depth` come as 32-bit little-endian pixels, the bytes
// of QImage::Format_RGB32.
bool readsAsRgb32(xcb_connection_t *connection, int depth)
{
    const xcb_setup_t *setup = xcb_get_setup(connection);
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST)
        return false;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
        if (it.data->depth == depth)
            return it.data->bits_per_pixel == 32 && (depth == 24 || depth == 32);
    return false;
}
} // namespace

std::unique_ptr<CallRecorderCapture> CallRecorderCapture::open(quint32 windowId)
{
    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    if (!connection || xcb_connection_has_error(connection)) {
        if (connection)
            xcb_disconnect(connection);
        return nullptr;
    }
    xcb_get_geometry_reply_t *geometry =
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, windowId), nullptr);
    const bool usable = geometry && readsAsRgb32(connection, geometry->depth);
    std::free(geometry);
    if (!usable) {
        xcb_disconnect(connection);
        return nullptr;
    }
    return std::unique_ptr<CallRecorderCapture>(new CallRecorderCapture(connection, windowId));
}

CallRecorderCapture::CallRecorderCapture(xcb_connection_t *connection, quint32 windowId)
    : m_connection(connection)
    , m_window(windowId)
{
}

CallRecorderCapture::~CallRecorderCapture()
{
    stop();
    xcb_disconnect(m_connection);
}

void CallRecorderCapture::start(CallVideoWriter *writer, const QElapsedTimer &clock, int thumbnailEveryFrames)
{
    stop();
    m_writer = writer;
    m_clock = clock;
    m_thumbnailEveryFrames = std::max(1, thumbnailEveryFrames);
    m_stopping = false;
    m_count = 0;
    m_thumbnail = QImage();
    m_thread = std::thread([this] { run(); });
}

void CallRecorderCapture::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

QImage CallRecorderCapture::thumbnail() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_thumbnail;
}

long long CallRecorderCapture::frameCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_count;
}

QImage CallRecorderCapture::grab()
{
    xcb_get_geometry_reply_t *geometry =
        xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, m_window), nullptr);
    if (!geometry)
        return QImage();
    const int width = geometry->width;
    const int height = geometry->height;
    std::free(geometry);
    if (width <= 0 || height <= 0)
        return QImage();
    xcb_generic_error_t *error = nullptr;
    xcb_get_image_reply_t *reply = xcb_get_image_reply(
        m_connection,
        xcb_get_image(m_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, m_window, 0, 0, uint16_t(width), uint16_t(height), ~0u),
        &error);
    std::free(error);
    if (!reply)
        return QImage();
    const int length = xcb_get_image_data_length(reply);
    const int stride = length / height;
    if (stride < width * 4) {
        std::free(reply);
        return QImage();
    }
    // The picture is the reply itself: no copy, freed with the last QImage using it.
    return QImage(xcb_get_image_data(reply), width, height, stride, QImage::Format_RGB32,
                  [](void *r) { std::free(r); }, reply);
}

void CallRecorderCapture::run()
{
    constexpr long long second = 1000000000LL;
    constexpr long long fps = CallVideoWriter::framesPerSecond;
    long long tick = 0;
    long long last = -1;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            const long long wait = tick * second / fps - m_clock.nsecsElapsed();
            if (m_wake.wait_for(lock, std::chrono::nanoseconds(std::max(0LL, wait)), [this] { return m_stopping; }))
                return;
        }
        if (m_writer->isReadyForMoreMediaData()) {
            const QImage picture = grab();
            const long long frameTime = (m_clock.nsecsElapsed() * fps + second / 2) / second;
            if (!picture.isNull() && frameTime > last) {
                m_writer->append(picture, frameTime);
                last = frameTime;
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_count % m_thumbnailEveryFrames == 0)
                    m_thumbnail = picture;
                ++m_count;
            }
        }
        // Places on the 1/24 s grid already passed are skipped, not caught up.
        tick = std::max(tick + 1, m_clock.nsecsElapsed() * fps / second + 1);
    }
}
