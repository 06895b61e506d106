#pragma once
#include "InputIdleGate.h"
#include "SfuRoomMode.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>

class CallManager;
class QDateTime;
class QObject;
class QWidget;
class SfuRoomManager;

// The call and room pages' web views. They need the web engine, which is by
// far the largest thing the program could load (its libraries, an OpenGL
// context and a set of helper processes): it is loaded from a module beside
// the program (fg_webviews). Someone who has had a call or room page here
// lately (pageHeldLately) gets the OpenGL driver loaded as the program starts
// and the engine started once the program is idle (startEngineWhenIdle), so
// their first page opens as a later one does; for everyone else nothing of it
// loads until the first page is asked for, and a run that never opens one
// pays nothing for it.
//
// The views are made through this interface, which has no web engine types. A
// program that links the views directly (a test) provides them itself; the
// module provides them when it is loaded.
class WebViewModule {
public:
    // The module's file name, looked for beside the program, then, for a
    // program that runs from its build tree, in that tree.
    static inline const QString fileName = QStringLiteral("libfg_webviews.so");
    // The C function the module exports: returns its views.
    static constexpr const char *entryName = "fg_webViewModule";

    virtual ~WebViewModule() = default;

    // The call page's view (a CallWebView), made with `parent`.
    virtual QWidget *createCallWebView(const QString &callID, CallManager *callManager, QWidget *parent) = 0;
    // The room page's view (a SfuRoomWebView).
    virtual QWidget *createSfuRoomWebView(const QString &roomID, SfuRoomMode mode, const QString &hostName,
                                          const QString &hostFullName, const QString &hostAvatar,
                                          SfuRoomManager *roomManager, QWidget *parent) = 0;
    // Starts the web engine itself (its profile, its threads and helper
    // processes), if it has not started: the largest single step of the first
    // page, taken on its own so the window can repaint before the view is made.
    virtual void startEngine() = 0;

    // The views: the ones provided, else the module's, loaded on the first
    // call (which prepares what the web engine needs first). Null, with one
    // log line, when the module cannot be loaded; it is not tried again.
    // Waits for a load that prepare() started.
    static WebViewModule *views();
    // The same without holding the GUI thread while the module's libraries
    // load (hundreds of megabytes to map and bind, the largest part of the
    // first page's wait): they load on a thread of their own, then `ready`
    // runs on the GUI thread with the views (null: none), unless `context`
    // has gone by then. With the views there, `ready` runs in the next turn
    // of the event loop.
    static void prepare(QObject *context, std::function<void(WebViewModule *)> ready);
    // Runs `ready` once the OpenGL driver a page's panel draws with is loaded:
    // at once where panels do not draw with OpenGL (no window system with it);
    // else in a later turn, once the driver (a compiler of tens of megabytes
    // with a software renderer) has loaded on a thread of its own (started
    // here when nothing has started it yet), which goes on to load the views
    // once prepare() has asked for them. Nothing when `context` has gone by
    // then.
    static void whenGraphicsReady(QObject *context, std::function<void()> ready);
    // Loads that driver now, off the GUI thread, and makes the context the
    // pages share, without the views. A panel's window is made for OpenGL from
    // the first: a window made without it would have to be made again when its
    // page arrives (taken off the screen, its focus and its place lost), and
    // making one before the driver has loaded would load it on the GUI
    // thread. The program calls this as it starts only when a page was held
    // here lately (pageHeldLately): their engine starts soon anyway, and their
    // first panel does not wait for the driver. Everyone else keeps the
    // driver's memory until a first panel asks for it through
    // whenGraphicsReady, which shows that panel once the driver has loaded.
    static void loadGraphics();
    // Whether a window made for OpenGL can be made now without loading the
    // driver on the GUI thread (also where panels do not draw with OpenGL).
    static bool graphicsLoaded();
    // The views already there, without loading anything.
    static WebViewModule *loaded();
    // Whether the module is loaded or loading.
    static bool requested();
    // Views linked into the program register themselves here.
    static void provide(WebViewModule *views);
    // Where the module is looked for, in order.
    static QStringList candidatePaths();

    // Starting the engine holds the GUI thread for up to a second or more on a
    // busy machine, in one step that cannot be split. A program whose user has
    // had a call or room page on this machine lately starts it while nobody
    // uses the program instead, so the first page of a run opens like a later
    // one; a run of someone who never opens a page pays nothing for it (the
    // engine's threads and helper processes, a couple of hundred megabytes,
    // stay while the program runs: the start-up and call-link benches print
    // that memory). Someone who has had no page for pageHeldLapseDays stops
    // paying for it until their next one.
    static inline const QString pageHeldKey = QStringLiteral("webPageHeldOnThisMachine");
    // When a page last loaded here, in seconds since the epoch (UTC).
    static inline const QString pageHeldAtKey = QStringLiteral("webPageLastHeldAt");
    static constexpr int pageHeldLapseDays = 30;
    // When the program counts as idle: see InputIdleGate.
    using IdleStartTiming = InputIdleGate::Timing;
    // A page has loaded in a panel: later runs start the engine while idle.
    static void rememberPageHeld();
    // Whether a page was held here within pageHeldLapseDays of `now`. A
    // lapsed setting is removed; a page held at an unknown time, or at one
    // after `now` (a clock set back), counts from `now`.
    static bool pageHeldLately(const QDateTime &now);
    // Once the program is idle (InputIdleGate, with `busy` its own say), when
    // a page was held here lately and none has been asked for meanwhile: the
    // libraries load off the GUI thread, then the engine starts in a later
    // turn where the program is still (or again) idle. Nothing once `context`
    // has gone.
    static void startEngineWhenIdle(QObject *context, std::function<bool()> busy = {},
                                    IdleStartTiming timing = {});
    // Whether the engine has been started (by a page or while idle).
    static bool engineStarted();
    // Starts the engine of `views` once.
    static void startEngine(WebViewModule *views);

    // How long after a page's panel has gone its memory is handed back: the
    // engine frees the page and ends its renderer in steps after the panel.
    static constexpr int releaseDelayMs = 2000;
    // The web engine's switches for this run: `flags` (the user's) as below,
    // with soundWorkaround() deciding the sound buffer.
    static QByteArray engineFlags(const QByteArray &flags);
    // The web engine's switches: `flags` (the user's) with the audio service
    // kept on the engine's own threads. By default it runs in a helper process
    // that stays for the rest of the run once a page has used sound; in
    // process it costs little and goes with the page. With `largeSoundBuffer`
    // and unless the user chose one, the sound buffer is audioBufferFrames
    // long: see there.
    static QByteArray engineFlags(const QByteArray &flags, bool largeSoundBuffer);
    // The engine's sound buffer, in frames (250 ms at 48 kHz), where the
    // engine's PulseAudio client could starve. It serves every page's
    // microphone on one client thread and, with the client's lock held, pauses
    // 5 ms after each buffer it hands on while more are waiting; a microphone
    // that delivers in large pieces (a device with a fixed latency) then keeps
    // that lock nearly all the time once two pages record, and the engine's
    // audio thread, which needs it to open any stream, waits for minutes. The
    // pages then take the microphone without the engine's own sound processing
    // (see BridgedWebPage), so their capture buffer is this one rather than a
    // fixed 10 ms and the pauses shrink to a few a second.
    // Its size is set by such a microphone's pieces: a page's recording gets
    // the microphone's sound through a queue of ten capture buffers that drops
    // what comes on top of a full one, and a microphone that hands over 2 s at
    // once (the sine source, a sound card without timer scheduling and its
    // fragments) lost about 0.9 s of every 2 s through ten of 100 ms. Ten of
    // these hold 2.5 s. It is also the largest the engine takes: its sound
    // output uses the same buffer and renders through a queue of 12288 frames
    // (one 128-frame block of it kept free), and with a larger one the pages'
    // sound never plays and their recordings stay empty.
    static constexpr int audioBufferFrames = 12000;
    // Whether this run takes that way out: only when the sound server is
    // PulseAudio itself and its default microphone has a fixed latency
    // (SoundServerProbe::engineCanStarve). It costs the pages their echo
    // cancellation, noise suppression and gain control and adds about 250 ms
    // to their sound, so it is not paid where the fault cannot happen.
    // Decided once, on the first call, by asking the server (on the calling
    // thread, for up to soundProbeTimeoutMs): the engine's switches cannot
    // change once it has started.
    static bool soundWorkaround();
    static constexpr int soundProbeTimeoutMs = 2000;
    // The log's line for that way out on `server`, naming the sound buffer the
    // engine gets with `flags` (the user's switches): theirs where they set a
    // size the engine takes, else audioBufferFrames.
    static QString soundWorkaroundNote(const QString &server, const QByteArray &flags);
    // A page's panel has gone: memory the engine has freed by then goes back
    // to the system (it would stay with the process otherwise).
    static void pageClosed();
};
