#include "CallRecorderCapture.h"

#include "CallVideoWriter.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <vector>
#include <xcb/composite.h>
#include <xcb/shm.h>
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

// Pictures the X server writes straight into memory it shares with us, so a
// picture crosses no socket and is never copied on our side: each segment is
// handed to the writer as the picture itself and comes back to the pool once
// the writer is done with it. The pool outlives the capture while pictures
// are out; a segment coming back after the capture is gone is let go.
struct CallRecorderCapture::SharedPictures {
    struct Segment {
        xcb_shm_seg_t seg = 0;
        uchar *data = nullptr;
        size_t size = 0;
    };
    // A picture out with the writer.
    struct Out {
        std::shared_ptr<SharedPictures> pool;
        Segment segment;
    };

    std::mutex mutex;
    std::vector<Segment> idle;
    bool closed = false;

    ~SharedPictures()
    {
        for (const Segment &segment : idle)
            shmdt(segment.data);
    }

    static void giveBack(void *info)
    {
        auto *out = static_cast<Out *>(info);
        {
            std::lock_guard<std::mutex> lock(out->pool->mutex);
            if (!out->pool->closed)
                out->pool->idle.push_back(out->segment);
            else
                shmdt(out->segment.data);
        }
        delete out;
    }

    // An idle segment of at least `size` bytes, or a new one attached to the
    // X server; none when the server refuses it.
    std::optional<Segment> take(xcb_connection_t *connection, size_t size)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            while (!idle.empty()) {
                const Segment segment = idle.back();
                idle.pop_back();
                if (segment.size >= size)
                    return segment;
                // The window grew: segments too small for it are let go.
                xcb_shm_detach(connection, segment.seg);
                shmdt(segment.data);
            }
        }
        const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (id < 0)
            return std::nullopt;
        void *data = shmat(id, nullptr, 0);
        if (data == reinterpret_cast<void *>(-1)) {
            shmctl(id, IPC_RMID, nullptr);
            return std::nullopt;
        }
        Segment segment{xcb_generate_id(connection), static_cast<uchar *>(data), size};
        xcb_generic_error_t *error =
            xcb_request_check(connection, xcb_shm_attach_checked(connection, segment.seg, quint32(id), 0));
        // Marked for removal at once: it goes when the server and we have let go of it.
        shmctl(id, IPC_RMID, nullptr);
        if (error) {
            std::free(error);
            shmdt(data);
            return std::nullopt;
        }
        return segment;
    }

    void close()
    {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
        for (const Segment &segment : idle)
            shmdt(segment.data);
        idle.clear();
    }
};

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
    const quint32 root = geometry ? geometry->root : 0;
    std::free(geometry);
    if (!usable) {
        xcb_disconnect(connection);
        return nullptr;
    }
    auto capture = std::unique_ptr<CallRecorderCapture>(new CallRecorderCapture(connection, windowId, root));
    // A server elsewhere (or one without the extension) cannot share memory:
    // pictures then come over the socket.
    xcb_shm_query_version_reply_t *shm =
        xcb_shm_query_version_reply(connection, xcb_shm_query_version(connection), nullptr);
    if (shm) {
        capture->m_shared = std::make_shared<SharedPictures>();
        if (const auto probe = capture->m_shared->take(connection, 4096)) {
            std::lock_guard<std::mutex> lock(capture->m_shared->mutex);
            capture->m_shared->idle.push_back(*probe);
        } else {
            capture->m_shared.reset();
        }
    }
    std::free(shm);
    // Automatic redirection: the server still shows the window as before (a
    // compositing manager's own redirection of its frame is left alone), and
    // the redirection ends with our connection.
    xcb_composite_query_version_reply_t *composite =
        xcb_composite_query_version_reply(connection, xcb_composite_query_version(connection, 0, 2), nullptr);
    if (composite && (composite->major_version > 0 || composite->minor_version >= 2)) {
        capture->m_composite = true;
        capture->m_pixmap = xcb_generate_id(connection);
        capture->redirect(windowId);
    }
    std::free(composite);
    return capture;
}

CallRecorderCapture::CallRecorderCapture(xcb_connection_t *connection, quint32 windowId, quint32 root)
    : m_connection(connection)
    , m_window(windowId)
    , m_root(root)
{
}

CallRecorderCapture::~CallRecorderCapture()
{
    stop();
    if (m_shared)
        m_shared->close();
    xcb_disconnect(m_connection);
}

void CallRecorderCapture::start(CallVideoWriter *writer, int thumbnailEveryFrames)
{
    stop();
    m_writer = writer;
    m_begun = false;
    m_thumbnailEveryFrames = std::max(1, thumbnailEveryFrames);
    m_stopping = false;
    m_count = 0;
    m_thumbnail = QImage();
    m_showsAnything = false;
    m_content = FilmContent();
    m_fromWindow = false;
    m_thread = std::thread([this] { run(); });
}

void CallRecorderCapture::begin(const QElapsedTimer &clock, qint64 aheadNs)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_clock = clock;
        m_aheadNs = aheadNs;
        m_begun = true;
    }
    m_wake.notify_all();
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

bool CallRecorderCapture::redirect(quint32 window)
{
    if (m_redirected) {
        // The old window may be gone already: its redirection went with it.
        xcb_discard_reply(m_connection,
                          xcb_composite_unredirect_window_checked(m_connection, m_redirected,
                                                                  XCB_COMPOSITE_REDIRECT_AUTOMATIC).sequence);
        m_redirected = 0;
    }
    xcb_generic_error_t *error = xcb_request_check(
        m_connection, xcb_composite_redirect_window_checked(m_connection, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC));
    if (error) {
        std::free(error);
        return false;
    }
    m_redirected = window;
    return true;
}

QImage CallRecorderCapture::readOwnPixmap(quint32 window, int border, int width, int height)
{
    // The name holds the window's pixmap of this moment (a resize or a new
    // mapping gives the window a new one), so it is named afresh for each
    // picture; a failed naming leaves no pixmap and the read fails.
    xcb_discard_reply(m_connection,
                      xcb_composite_name_window_pixmap_checked(m_connection, window, m_pixmap).sequence);
    QImage picture = read(m_pixmap, border, border, width, height);
    xcb_discard_reply(m_connection, xcb_free_pixmap_checked(m_connection, m_pixmap).sequence);
    return picture;
}

QImage CallRecorderCapture::grab()
{
    const quint32 window = m_window.load();
    // The three questions go out together: one round trip, not three.
    const xcb_get_geometry_cookie_t geometryAsked = xcb_get_geometry(m_connection, window);
    const xcb_translate_coordinates_cookie_t originAsked = xcb_translate_coordinates(m_connection, window, m_root, 0, 0);
    const xcb_get_geometry_cookie_t screenAsked = xcb_get_geometry(m_connection, m_root);
    xcb_get_geometry_reply_t *geometry = xcb_get_geometry_reply(m_connection, geometryAsked, nullptr);
    xcb_translate_coordinates_reply_t *origin = xcb_translate_coordinates_reply(m_connection, originAsked, nullptr);
    xcb_get_geometry_reply_t *screen = xcb_get_geometry_reply(m_connection, screenAsked, nullptr);
    const bool known = geometry && origin && screen && geometry->root == m_root;
    if (geometry && geometry->root != m_root)
        m_root = geometry->root; // the window moved to another screen: read that one from the next picture on
    const int width = known ? geometry->width : 0;
    const int height = known ? geometry->height : 0;
    const int x = known ? origin->dst_x : 0, y = known ? origin->dst_y : 0;
    const int screenWidth = known ? screen->width : 0, screenHeight = known ? screen->height : 0;
    const int border = known ? geometry->border_width : 0;
    std::free(geometry);
    std::free(origin);
    std::free(screen);
    if (width <= 0 || height <= 0)
        return QImage();
    if (m_composite && (m_redirected == window || redirect(window))) {
        const QImage own = readOwnPixmap(window, border, width, height);
        if (!own.isNull())
            return own;
    }
    if (m_fromWindow) {
        const QImage own = read(window, 0, 0, width, height);
        if (!own.isNull())
            return own;
        // A server that keeps no drawable of its own for the window cannot
        // read it while part of it is off the screen: the screen shows it.
        m_fromWindow = false;
    }
    const QImage shown = readFromScreen(x, y, width, height, screenWidth, screenHeight);
    const std::optional<quint32> shownFlat = FilmContent::flatColour(shown);
    if (!shown.isNull() && !shownFlat)
        return shown;
    // The screen may show nothing of the window (a rootless X server beside a
    // Wayland compositor reads its root window as black, or not at all): the
    // window's own drawable holds what it shows.
    const QImage own = read(window, 0, 0, width, height);
    if (!own.isNull() && (shown.isNull() || FilmContent::flatColour(own) != shownFlat)) {
        m_fromWindow = true;
        return own;
    }
    return shown.isNull() ? own : shown;
}

QImage CallRecorderCapture::readFromScreen(int x, int y, int width, int height, int screenWidth, int screenHeight)
{
    // The picture is read from the screen where the window lies, clipped to the
    // screen: reading the window itself fails outright while any part of it is
    // off-screen, which a panel dragged to an edge often is.
    const int left = std::max(0, x), top = std::max(0, y);
    const int right = std::min(screenWidth, x + width), bottom = std::min(screenHeight, y + height);
    if (right <= left || bottom <= top)
        return QImage();
    const int shownWidth = right - left, shownHeight = bottom - top;
    const QImage shown = read(m_root, left, top, shownWidth, shownHeight);
    if (shown.isNull() || (shownWidth == width && shownHeight == height))
        return shown;
    // The part beyond the screen's edge is black, as the screen shows nothing there.
    QImage whole(width, height, QImage::Format_RGB32);
    whole.fill(Qt::black);
    for (int row = 0; row < shownHeight; ++row)
        std::memcpy(whole.scanLine(top - y + row) + (left - x) * 4, shown.constScanLine(row), size_t(shownWidth) * 4);
    return whole;
}

void FilmContent::see(const QImage &picture)
{
    if (m_shows)
        return;
    const std::optional<quint32> flat = flatColour(picture);
    if (!flat || (m_flat && *m_flat != *flat))
        m_shows = true;
    else
        m_flat = flat;
}

std::optional<quint32> FilmContent::flatColour(const QImage &picture)
{
    if (picture.isNull())
        return std::nullopt;
    QImage pixels = picture;
    // The fourth byte of an X server's 24-bit picture is padding, not alpha.
    quint32 mask = 0xffffffffu;
    if (picture.format() == QImage::Format_RGB32)
        mask = 0x00ffffffu;
    else if (picture.format() != QImage::Format_ARGB32 && picture.format() != QImage::Format_ARGB32_Premultiplied)
        pixels = picture.convertToFormat(QImage::Format_ARGB32);
    const quint32 first = reinterpret_cast<const quint32 *>(pixels.constScanLine(0))[0] & mask;
    for (int y = 0; y < pixels.height(); ++y) {
        const auto *row = reinterpret_cast<const quint32 *>(pixels.constScanLine(y));
        for (int x = 0; x < pixels.width(); ++x)
            if ((row[x] & mask) != first)
                return std::nullopt;
    }
    return first;
}

QImage CallRecorderCapture::read(quint32 drawable, int left, int top, int width, int height)
{
    if (m_shared) {
        const QImage picture = readShared(drawable, left, top, width, height);
        if (!picture.isNull())
            return picture;
    }
    xcb_generic_error_t *error = nullptr;
    xcb_get_image_reply_t *reply = xcb_get_image_reply(
        m_connection,
        xcb_get_image(m_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, int16_t(left), int16_t(top), uint16_t(width),
                      uint16_t(height), ~0u),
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

QImage CallRecorderCapture::readShared(quint32 drawable, int left, int top, int width, int height)
{
    const size_t size = size_t(width) * size_t(height) * 4;
    const std::optional<SharedPictures::Segment> segment = m_shared->take(m_connection, size);
    if (!segment)
        return QImage();
    auto *out = new SharedPictures::Out{m_shared, *segment};
    xcb_generic_error_t *error = nullptr;
    xcb_shm_get_image_reply_t *reply = xcb_shm_get_image_reply(
        m_connection,
        xcb_shm_get_image(m_connection, drawable, int16_t(left), int16_t(top), uint16_t(width), uint16_t(height), ~0u,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, segment->seg, 0),
        &error);
    std::free(error);
    const int stride = reply ? int(reply->size / uint32_t(height)) : 0;
    std::free(reply);
    if (stride < width * 4 || size_t(stride) * size_t(height) > segment->size) {
        SharedPictures::giveBack(out);
        return QImage();
    }
    // The picture is the shared segment itself; it goes back to the pool with
    // the last QImage using it.
    return QImage(segment->data, width, height, stride, QImage::Format_RGB32, &SharedPictures::giveBack, out);
}

void CallRecorderCapture::run()
{
    constexpr long long second = 1000000000LL;
    constexpr long long fps = CallVideoWriter::framesPerSecond;
    long long tick = 0;
    long long last = -1;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_wake.wait(lock, [this] { return m_stopping || m_begun; });
        if (m_stopping)
            return;
    }
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            const long long wait = tick * second / fps - filmNs();
            if (m_wake.wait_for(lock, std::chrono::nanoseconds(std::max(0LL, wait)), [this] { return m_stopping; }))
                return;
        }
        if (m_writer->isReadyForMoreMediaData()) {
            const QImage picture = grab();
            const long long frameTime = (filmNs() * fps + second / 2) / second;
            if (!picture.isNull() && frameTime > last) {
                if (!m_showsAnything.load()) {
                    m_content.see(picture);
                    m_showsAnything = m_content.showsAnything();
                }
                // The film ends where the stop was asked for: a picture still
                // being taken then would lengthen it.
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_stopping)
                    return;
                m_writer->append(picture, frameTime);
                last = frameTime;
                if (m_count % m_thumbnailEveryFrames == 0)
                    m_thumbnail = picture.copy(); // not the shared segment, which the pool takes back
                ++m_count;
            }
        }
        // Places on the 1/24 s grid already passed are skipped, not caught up.
        tick = std::max(tick + 1, filmNs() * fps / second + 1);
    }
}
