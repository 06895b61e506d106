#pragma once
#include <atomic>
#include <QElapsedTimer>
#include <QImage>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

class CallVideoWriter;
struct xcb_connection_t;

// Tells a film that shows something from one whose pictures are all the same
// flat colour from first to last (all black, say): that one shows nothing.
class FilmContent {
public:
    void see(const QImage &picture);
    bool showsAnything() const { return m_shows; }
    // The one colour every pixel of `picture` has; none when it has more than
    // one, or no pixels.
    static std::optional<quint32> flatColour(const QImage &picture);

private:
    std::optional<quint32> m_flat;
    bool m_shows = false;
};

// Takes the pictures of a window recording on an X server on a thread of its
// own, over a connection of its own, so the GUI thread (and the page it shows)
// never waits for a picture. Pictures go to the writer stamped with the time
// they were taken on the recording's clock, 24 times a second while the writer
// is ready; a window that cannot be read (closed, not mapped) gives no picture.
// Where the server has the Composite extension the window is kept in a pixmap
// of its own and read from there: the screen shows whatever window lies over
// it. Without the extension it is read from the screen where the screen holds
// it, else from its own drawable: a rootless X server beside a Wayland
// compositor keeps nothing of the windows in its root window.
class CallRecorderCapture {
public:
    // None when the X server cannot be reached or keeps its pictures in a form
    // the writer does not read (the caller then takes the pictures itself).
    static std::unique_ptr<CallRecorderCapture> open(quint32 windowId);
    ~CallRecorderCapture();
    CallRecorderCapture(const CallRecorderCapture &) = delete;
    CallRecorderCapture &operator=(const CallRecorderCapture &) = delete;

    // Starts the thread, which waits for begin() before it takes a picture:
    // starting a thread can wait (for the program loader, while another thread
    // loads libraries), and the film's time must not run meanwhile.
    void start(CallVideoWriter *writer, int thumbnailEveryFrames);
    // Pictures from now on, stamped by `clock` (the recording's, just
    // started) plus `aheadNs` (how long the film's time had run by then).
    void begin(const QElapsedTimer &clock, qint64 aheadNs = 0);
    // Stops and joins the thread; no picture taken after the call reaches the
    // writer.
    void stop();
    // The window's native id changes when Qt recreates it (new flags, a new
    // parent); the capture follows it.
    void setWindow(quint32 windowId) { m_window = windowId; }
    // The picture for the thumbnail: the first one, then every
    // `thumbnailEveryFrames` pictures.
    QImage thumbnail() const;
    // Pictures handed to the writer so far.
    long long frameCount() const;
    // One picture of the window now; null when it cannot be read.
    QImage grab();
    // Whether pictures come through memory shared with the X server (a local
    // server with the shared-memory extension) rather than over the socket.
    bool sharesMemory() const { return m_shared != nullptr; }
    // Whether the pictures handed to the writer show something (see FilmContent).
    bool showsAnything() const { return m_showsAnything.load(); }

private:
    struct SharedPictures;
    CallRecorderCapture(xcb_connection_t *connection, quint32 windowId, quint32 root);
    void run();
    // Has the server keep `window`'s contents in a pixmap of its own (the
    // last window so kept is let go); false when it will not.
    bool redirect(quint32 window);
    // The window's own contents, wherever it lies and whatever lies over it;
    // null when the server keeps no pixmap of it (not kept, not mapped).
    QImage readOwnPixmap(quint32 window, int border, int width, int height);
    // The window as the screen shows it, clipped to the screen.
    QImage readFromScreen(int x, int y, int width, int height, int screenWidth, int screenHeight);
    // The rectangle [left, top, width, height] of `drawable` read on the X server.
    QImage read(quint32 drawable, int left, int top, int width, int height);
    QImage readShared(quint32 drawable, int left, int top, int width, int height);

    xcb_connection_t *m_connection;
    std::atomic<quint32> m_window;
    quint32 m_root;
    std::shared_ptr<SharedPictures> m_shared;
    CallVideoWriter *m_writer = nullptr;
    QElapsedTimer m_clock;
    qint64 m_aheadNs = 0;
    // The film's time now.
    qint64 filmNs() const { return m_clock.nsecsElapsed() + m_aheadNs; }
    int m_thumbnailEveryFrames = 1;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    bool m_begun = false;
    QImage m_thumbnail;
    long long m_count = 0;
    std::atomic<bool> m_showsAnything = false;
    FilmContent m_content; // the capture thread's own
    // The capture thread's own: the screen shows nothing of the window, so it
    // is read from its own drawable.
    bool m_fromWindow = false;
    // Whether the server can keep windows in pixmaps of their own (Composite
    // 0.2 or later), the window it keeps (0: none) and the id its pixmap is
    // named by while a picture is read.
    bool m_composite = false;
    quint32 m_redirected = 0;
    quint32 m_pixmap = 0;
};
