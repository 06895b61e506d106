/*
 * Films one X11 window on a worker thread and hands the pictures to a video writer. Opening checks
 * that the window exists and has a readable pixel layout; starting launches the thread, which
 * grabs a picture at each due place on the frame grid, stamps it by the shared clock and appends
 * it. The thumbnail and the frame count pass to other threads under a mutex. The writer is held as
 * a plain pointer, so it must outlive the thread, which ends when stopping joins it.
 */
#include "CallRecorderCapture.h"

#include "CallVideoWriter.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>

namespace {
// Whether pictures of `depth` come as 32-bit little-endian pixels, the bytes
// of QImage::Format_RGB32.
bool readsAsRgb32(xcb_connection_t *connection, int depth)
{
    const xcb_setup_t *setup = xcb_get_setup(connection);
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST)
        return false;
    // The server lists one format per depth, so the first match decides; a depth not listed is
    // refused.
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
    // A window that does not exist yields a null reply here, and opening then fails like an
    // unreadable depth.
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
    // The thread uses the connection, so it must be joined before the connection is closed.
    stop();
    xcb_disconnect(m_connection);
}

void CallRecorderCapture::start(CallVideoWriter *writer, const QElapsedTimer &clock, int thumbnailEveryFrames)
{
    // Joins an earlier run first: assigning to a std::thread that is still joinable would
    // terminate the program.
    stop();
    m_writer = writer;
    m_clock = clock;
    // The frame loop divides by this value, so zero must not get through.
    m_thumbnailEveryFrames = std::max(1, thumbnailEveryFrames);
    m_stopping = false;
    m_count = 0;
    m_thumbnail = QImage();
    m_thread = std::thread([this] { run(); });
}

void CallRecorderCapture::stop()
{
    {
        // Set under the mutex so the wake-up cannot fall between the waiting thread's check of the
        // flag and its sleep.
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
    // Read once, so all requests of one grab concern the same window even if the member changes
    // meanwhile.
    const quint32 window = m_window.load();
    xcb_get_geometry_reply_t *geometry =
        xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, window), nullptr);
    if (!geometry)
        return QImage();
    const int width = geometry->width;
    const int height = geometry->height;
    const xcb_window_t root = geometry->root;
    std::free(geometry);
    if (width <= 0 || height <= 0)
        return QImage();
    // The picture is read from the screen where the window lies, clipped to the
    // screen: reading the window itself fails outright while any part of it is
    // off-screen, which a panel dragged to an edge often is.
    xcb_translate_coordinates_reply_t *origin = xcb_translate_coordinates_reply(
        m_connection, xcb_translate_coordinates(m_connection, window, root, 0, 0), nullptr);
    xcb_get_geometry_reply_t *screen =
        xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, root), nullptr);
    if (!origin || !screen) {
        std::free(origin);
        std::free(screen);
        return QImage();
    }
    const int x = origin->dst_x, y = origin->dst_y;
    // With a window 400 wide at x = -100 on a screen 1920 wide, left is 0 and right is 300, so 300
    // columns are read.
    const int left = std::max(0, x), top = std::max(0, y);
    const int right = std::min(int(screen->width), x + width), bottom = std::min(int(screen->height), y + height);
    std::free(origin);
    std::free(screen);
    if (right <= left || bottom <= top)
        return QImage();
    const int shownWidth = right - left, shownHeight = bottom - top;
    xcb_generic_error_t *error = nullptr;
    xcb_get_image_reply_t *reply = xcb_get_image_reply(
        m_connection,
        xcb_get_image(m_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, root, int16_t(left), int16_t(top),
                      uint16_t(shownWidth), uint16_t(shownHeight), ~0u),
        &error);
    std::free(error);
    if (!reply)
        return QImage();
    const int length = xcb_get_image_data_length(reply);
    // Taken from the reply's length, so any padding at the row ends is included; a row too short
    // for four bytes per pixel is refused.
    const int stride = length / shownHeight;
    if (stride < shownWidth * 4) {
        std::free(reply);
        return QImage();
    }
    // The picture is the reply itself: no copy, freed with the last QImage using it.
    QImage shown(xcb_get_image_data(reply), shownWidth, shownHeight, stride, QImage::Format_RGB32,
                 [](void *r) { std::free(r); }, reply);
    if (shownWidth == width && shownHeight == height)
        return shown;
    // The part beyond the screen's edge is black, as the screen shows nothing there.
    QImage whole(width, height, QImage::Format_RGB32);
    whole.fill(Qt::black);
    // Each row lands at its place within the window: with x = -100 and left = 0 it starts 100
    // pixels, or 400 bytes, in.
    for (int row = 0; row < shownHeight; ++row)
        std::memcpy(whole.scanLine(top - y + row) + (left - x) * 4, shown.constScanLine(row), size_t(shownWidth) * 4);
    return whole;
}

void CallRecorderCapture::run()
{
    constexpr long long second = 1000000000LL;
    constexpr long long fps = CallVideoWriter::framesPerSecond;
    // The grid place to wait for next. It grows by at least one per pass, because the due time is
    // rounded down: place 1 falls due at 41,666,666 ns, which the division still counts as place
    // 0.
    long long tick = 0;
    // Starts below zero so that a first frame at time 0 passes the check for increasing times.
    long long last = -1;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // Negative when the loop is late; the wait is then zero, but the stop flag is still
            // checked.
            const long long wait = tick * second / fps - m_clock.nsecsElapsed();
            if (m_wake.wait_for(lock, std::chrono::nanoseconds(std::max(0LL, wait)), [this] { return m_stopping; }))
                return;
        }
        // While the writer is busy no picture is grabbed, and this place in the film stays without
        // a new frame.
        if (m_writer->isReadyForMoreMediaData()) {
            const QImage picture = grab();
            // Stamped after the grab and rounded to the nearest place: 100 ms is 2.4 places and
            // becomes 2. A picture whose place is not beyond the last one is dropped, so the
            // writer gets strictly rising times.
            const long long frameTime = (m_clock.nsecsElapsed() * fps + second / 2) / second;
            if (!picture.isNull() && frameTime > last) {
                m_writer->append(picture, frameTime);
                last = frameTime;
                // Locked only after grabbing and appending, so readers of the thumbnail or count
                // do not wait for either.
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
