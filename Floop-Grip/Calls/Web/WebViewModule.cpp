#include "WebViewModule.h"

#include "Log.h"
#include "Paths.h"
#include "Settings.h"
#include "SoundServerProbe.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLibrary>
#include <QOpenGLContext>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <QDir>

#include <algorithm>
#include <atomic>
#include <dlfcn.h>
#include <malloc.h>

QT_BEGIN_NAMESPACE
// Exported by Qt GUI: the context every OpenGL context of the program shares with.
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext *context);
Q_GUI_EXPORT QOpenGLContext *qt_gl_global_share_context();
QT_END_NAMESPACE

namespace {
// Set by the module's own start-up code as it loads, which may run on the
// loading thread.
std::atomic<WebViewModule *> s_views = nullptr;
bool s_tried = false;
bool s_engineStarted = false;
QOpenGLContext *s_shareContext = nullptr;

using Entry = WebViewModule *(*)();
// What the loading thread found: written there, read on the GUI thread once
// it has finished.
struct LoadResult {
    Entry entry = nullptr;
    QString path;
    QString error;
};
LoadResult s_result;
// The thread of the step under way, and what follows it on the GUI thread.
QThread *s_loader = nullptr;
void (*s_afterLoader)() = nullptr;
struct Waiting {
    QPointer<QObject> context;
    std::function<void(WebViewModule *)> ready;
};
QList<Waiting> s_waiting;
bool s_graphicsReady = false;
// Whether a page is on its way: the module loads once the driver has.
bool s_viewsWanted = false;
struct WaitingForGraphics {
    QPointer<QObject> context;
    std::function<void()> ready;
};
QList<WaitingForGraphics> s_waitingForGraphics;

QtMessageHandler s_previousHandler = nullptr;

void dropLateAttributeWarning(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (message.contains(QLatin1String("must be set before QCoreApplication is created")))
        return;
    if (s_previousHandler)
        s_previousHandler(type, context, message);
}

// Runs as the application object goes, while the platform it needs is still there.
void deleteSharedOpenGLContext()
{
    if (qt_gl_global_share_context() == s_shareContext)
        qt_gl_set_global_share_context(nullptr);
    delete s_shareContext;
    s_shareContext = nullptr;
}

// The web engine draws its pages with OpenGL contexts that must share with one
// global context. Qt makes that context at start when
// Qt::AA_ShareOpenGLContexts is set before the application object, which
// would load the OpenGL drivers (tens of megabytes) into every run; made here,
// just before the engine loads, it is only paid for by a run that opens a page.
void prepareSharedOpenGLContext()
{
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()) || qt_gl_global_share_context())
        return;
    s_shareContext = new QOpenGLContext;
    s_shareContext->setFormat(QSurfaceFormat::defaultFormat());
    if (!s_shareContext->create())
        Log::line(QStringLiteral("WebViews"), QStringLiteral("no OpenGL context for the web engine"));
    qt_gl_set_global_share_context(s_shareContext);
    qAddPostRoutine(deleteSharedOpenGLContext);
    // Classes that draw with OpenGL check the attribute. Qt warns that it
    // belongs before the application object; here it only records what was
    // just done, so that one warning is not passed on.
    s_previousHandler = qInstallMessageHandler(dropLateAttributeWarning);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    qInstallMessageHandler(s_previousHandler);
}
} // namespace

QStringList WebViewModule::candidatePaths()
{
    QStringList paths{Paths::appFolder() + QLatin1Char('/') + fileName};
#ifdef FG_WEBVIEWS_BUILD_PATH
    if (Paths::runsFromBuildTree())
        paths << QStringLiteral(FG_WEBVIEWS_BUILD_PATH);
#endif
    return paths;
}

WebViewModule *WebViewModule::loaded()
{
    return s_views;
}

bool WebViewModule::requested()
{
    return s_views || s_loader;
}

void WebViewModule::provide(WebViewModule *views)
{
    s_views = views;
}

namespace {
// What the engine needs before its libraries load, on the GUI thread.
void beforeLoading()
{
    prepareSharedOpenGLContext();
    // The engine reads its switches when it starts, with the first page; the
    // sound server is asked here if no step has asked it yet.
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", WebViewModule::engineFlags(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS")));
}

// Loads the module; runs on the loading thread or, for views(), the GUI thread.
LoadResult loadModule(const QStringList &paths)
{
    LoadResult result;
    for (const QString &path : paths) {
        if (!QFileInfo::exists(path))
            continue;
        QLibrary library(path);
        // Every symbol is bound now, so a module that does not fit this
        // program fails here with a message instead of later in a call.
        library.setLoadHints(QLibrary::ResolveAllSymbolsHint);
        result.path = path;
        if (!library.load()) {
            result.error = QStringLiteral("could not load %1: %2").arg(path, library.errorString());
            return result;
        }
        result.entry = reinterpret_cast<Entry>(library.resolve(WebViewModule::entryName));
        return result;
    }
    result.error = QStringLiteral("%1 not found beside the program: call and room pages stay empty")
                       .arg(WebViewModule::fileName);
    return result;
}

// On the GUI thread, once the module is loaded (or failed to).
WebViewModule *finishLoading(const LoadResult &result)
{
    s_tried = true;
    if (!result.error.isEmpty()) {
        Log::line(QStringLiteral("WebViews"), result.error);
        return nullptr;
    }
    if (result.entry && !s_views)
        s_views = result.entry();
    if (!s_views)
        Log::line(QStringLiteral("WebViews"), QStringLiteral("%1 provides no web views").arg(result.path));
    return s_views;
}

// Runs `work` on a thread of its own, then `after` on the GUI thread.
void startStep(std::function<void()> work, void (*after)())
{
    QThread *thread = QThread::create(std::move(work));
    thread->setObjectName(QStringLiteral("WebViewModule loader"));
    s_loader = thread;
    s_afterLoader = after;
    QObject::connect(thread, &QThread::finished, QCoreApplication::instance(), [thread, after] {
        if (thread == s_loader)
            after();
    }, Qt::QueuedConnection);
    thread->start();
}

// The step under way has finished (waits for it): its thread goes.
void endStep()
{
    s_loader->wait();
    s_loader->deleteLater();
    s_loader = nullptr;
}

// The OpenGL driver the shared context below loads, loaded here first (off
// the GUI thread): with a software renderer it brings a compiler of tens of
// megabytes, a second of the GUI thread on a busy machine. The system's
// driver files are one library under several names (one per device), so the
// software one's name serves for all; loading it again for the context finds
// it there (a library is known by its file, not its name). Where there is no
// such driver, nothing is loaded and the context loads its own. Nothing here
// is closed: what the context would load stays loaded anyway.
void preloadGraphicsDriver()
{
    ::dlopen("libGLX_mesa.so.0", RTLD_NOW | RTLD_LOCAL);
    QStringList dirs;
    for (const QByteArray &dir : qgetenv("LIBGL_DRIVERS_PATH").split(':'))
        if (!dir.isEmpty())
            dirs << QString::fromLocal8Bit(dir);
    dirs << QStringLiteral("/usr/lib/x86_64-linux-gnu/dri") << QStringLiteral("/usr/lib/aarch64-linux-gnu/dri")
         << QStringLiteral("/usr/lib/dri") << QStringLiteral("/usr/lib64/dri");
    for (const QString &dir : dirs) {
        const QStringList drivers = QDir(dir).entryList({QStringLiteral("swrast_dri.so")}, QDir::Files);
        if (drivers.isEmpty())
            continue;
        ::dlopen(QFile::encodeName(dir + QLatin1Char('/') + drivers.first()).constData(), RTLD_NOW | RTLD_LOCAL);
        return;
    }
}

void loaderFinished();

// The module on the loading thread. The sound server is asked there too: one
// that does not answer holds only the loading thread, for the probe's time-out.
void startLoadingModule()
{
    startStep([paths = WebViewModule::candidatePaths()] {
        (void)WebViewModule::soundWorkaround();
        s_result = loadModule(paths);
    }, &loaderFinished);
}

// The driver is there: the shared context (quick now) on the GUI thread, then,
// when a page is on its way, the module on the loading thread.
void graphicsReady()
{
    endStep();
    prepareSharedOpenGLContext();
    s_graphicsReady = true;
    // The module loads while those waiting for the driver go on.
    if (!s_views && s_viewsWanted)
        startLoadingModule();
    const QList<WaitingForGraphics> waiting = std::exchange(s_waitingForGraphics, {});
    for (const WaitingForGraphics &w : waiting)
        if (w.context)
            w.ready();
    if (s_views && !s_loader) {
        // Views linked into the program: nothing more to load.
        const QList<Waiting> forViews = std::exchange(s_waiting, {});
        for (const Waiting &w : forViews)
            if (w.context)
                w.ready(s_views);
    }
}

// The driver first, then (once wanted) the module, each off the GUI thread.
void startLoading()
{
    if (s_graphicsReady) {
        startLoadingModule();
        return;
    }
    startStep(&preloadGraphicsDriver, &graphicsReady);
}

// The loading thread has finished: the views go to everyone waiting.
void loaderFinished()
{
    endStep();
    // The engine reads its switches when it starts, with the first page. The
    // sound server was asked on the loading thread.
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", WebViewModule::engineFlags(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS")));
    WebViewModule *views = finishLoading(s_result);
    const QList<Waiting> waiting = std::exchange(s_waiting, {});
    for (const Waiting &w : waiting)
        if (w.context)
            w.ready(views);
}
} // namespace

void WebViewModule::prepare(QObject *context, std::function<void(WebViewModule *)> ready)
{
    if (s_views || s_tried) {
        QTimer::singleShot(0, context, [ready = std::move(ready)] { ready(s_views); });
        return;
    }
    s_waiting.append({context, std::move(ready)});
    s_viewsWanted = true;
    if (s_loader)
        return;
    startLoading();
}

namespace {
bool drawsWithOpenGL()
{
    const QString platform = QGuiApplication::platformName();
    return platform == QLatin1String("xcb") || platform.startsWith(QLatin1String("wayland"));
}
} // namespace

bool WebViewModule::graphicsLoaded()
{
    return !drawsWithOpenGL() || s_graphicsReady || s_tried || qt_gl_global_share_context();
}

void WebViewModule::whenGraphicsReady(QObject *context, std::function<void()> ready)
{
    if (!drawsWithOpenGL()) {
        ready();
        return;
    }
    if (graphicsLoaded()) {
        // A window made for OpenGL takes a while to make and to show the
        // first time: in a turn after the one that built it.
        QTimer::singleShot(0, context, std::move(ready));
        return;
    }
    s_waitingForGraphics.append({context, std::move(ready)});
    if (!s_loader)
        startLoading();
}

void WebViewModule::loadGraphics()
{
    if (!drawsWithOpenGL() || !qobject_cast<QGuiApplication *>(QCoreApplication::instance()) || graphicsLoaded()
        || s_loader)
        return;
    startLoading();
}

bool WebViewModule::soundWorkaround()
{
    static const bool workaround = [] {
        const SoundServerInfo server = SoundServerProbe::ask(soundProbeTimeoutMs);
        const bool starve = SoundServerProbe::engineCanStarve(server);
        if (starve)
            Log::line(QStringLiteral("WebViews"),
                      soundWorkaroundNote(server.serverName, qgetenv("QTWEBENGINE_CHROMIUM_FLAGS")));
        return starve;
    }();
    return workaround;
}

QString WebViewModule::soundWorkaroundNote(const QString &server, const QByteArray &flags)
{
    const QString head = QStringLiteral("the sound server (%1) records from a microphone with a fixed latency: the "
                                        "pages record without echo cancellation, ")
                             .arg(server);
    const auto buffer = [](int frames) {
        return QStringLiteral("a sound buffer of %1 frames (%2 ms at 48 kHz)").arg(frames).arg(frames / 48.0, 0, 'g', 4);
    };
    static const QByteArray name = "--audio-buffer-size";
    // The last of several switches of one name is the one the engine reads.
    const qsizetype at = flags.lastIndexOf(name);
    if (at < 0)
        return head + QStringLiteral("with ") + buffer(audioBufferFrames);
    const qsizetype space = flags.indexOf(' ', at);
    const QByteArray given = flags.mid(at, space < 0 ? -1 : space - at);
    const QByteArray value = given.mid(name.size() + 1);
    bool number = given.size() > name.size() && given.at(name.size()) == '=' && !value.isEmpty()
               && std::all_of(value.cbegin(), value.cend(), [](char c) { return c >= '0' && c <= '9'; });
    const int frames = number ? value.toInt(&number) : 0;
    // The engine keeps its own size for a value that is not a positive number.
    if (!number || frames <= 0)
        return head + QStringLiteral("with the engine's own sound buffer (the user's %1 is not a size it takes)")
                          .arg(QString::fromUtf8(given));
    return head + QStringLiteral("with ") + buffer(frames) + QStringLiteral(", as the user's switches set it");
}

QByteArray WebViewModule::engineFlags(const QByteArray &flags)
{
    return engineFlags(flags, soundWorkaround());
}

QByteArray WebViewModule::engineFlags(const QByteArray &flags, bool largeSoundBuffer)
{
    QByteArray out = flags;
    static const QByteArray feature = "AudioServiceOutOfProcess";
    if (!out.contains(feature)) {
        // A second switch of the same name would replace the first: join the list there is.
        static const QByteArray disable = "--disable-features=";
        const qsizetype at = out.indexOf(disable);
        if (at < 0)
            out = (out + ' ' + disable + feature).trimmed();
        else
            out.insert(at + disable.size(), feature + ',');
    }
    if (largeSoundBuffer && !out.contains("--audio-buffer-size"))
        out = (out + " --audio-buffer-size=" + QByteArray::number(audioBufferFrames)).trimmed();
    return out;
}

void WebViewModule::pageClosed()
{
    if (!s_views || !QCoreApplication::instance())
        return;
    QTimer::singleShot(releaseDelayMs, QCoreApplication::instance(), [] { ::malloc_trim(0); });
}

WebViewModule *WebViewModule::views()
{
    // A load under way is finished here, step by step.
    while (s_loader)
        s_afterLoader();
    if (s_tried)
        return s_views;
    if (s_views || s_tried)
        return s_views;
    beforeLoading();
    return finishLoading(loadModule(candidatePaths()));
}

void WebViewModule::rememberPageHeld()
{
    if (!Settings::boolean(pageHeldKey))
        Settings::setValue(pageHeldKey, true);
    Settings::setValue(pageHeldAtKey, QDateTime::currentSecsSinceEpoch());
}

bool WebViewModule::pageHeldLately(const QDateTime &now)
{
    if (!Settings::boolean(pageHeldKey))
        return false;
    const qint64 at = Settings::integer(pageHeldAtKey, -1);
    const qint64 nowSecs = now.toSecsSinceEpoch();
    if (at < 0 || at > nowSecs) {
        Settings::setValue(pageHeldAtKey, nowSecs);
        return true;
    }
    if (nowSecs - at <= qint64(pageHeldLapseDays) * 24 * 3600)
        return true;
    Settings::remove(pageHeldKey);
    Settings::remove(pageHeldAtKey);
    Log::line(QStringLiteral("WebViews"), QStringLiteral("no call or room page for %1 days: the web engine is no "
                                                         "longer started while idle").arg(pageHeldLapseDays));
    return false;
}

bool WebViewModule::engineStarted()
{
    return s_engineStarted;
}

void WebViewModule::startEngine(WebViewModule *views)
{
    if (!views || std::exchange(s_engineStarted, true))
        return;
    views->startEngine();
}

void WebViewModule::startEngineWhenIdle(QObject *context, std::function<bool()> busy, IdleStartTiming timing)
{
    if (!context || !qobject_cast<QGuiApplication *>(QCoreApplication::instance())
        || !pageHeldLately(QDateTime::currentDateTimeUtc()))
        return;
    // A page asked for meanwhile starts the engine itself.
    const auto pageAsked = [] { return s_engineStarted || s_viewsWanted || s_tried; };
    auto *gate = new InputIdleGate(timing, std::move(busy), context);
    gate->whenIdle([gate, pageAsked] {
        if (pageAsked()) {
            gate->deleteLater();
            return;
        }
        Log::line(QStringLiteral("WebViews"), QStringLiteral("starting the web engine while idle"));
        // The panel's first text reads the font list and loads the font (a
        // tenth of a second on a busy machine): done here, in a turn of its own.
        QFontMetrics(QGuiApplication::font()).horizontalAdvance(QStringLiteral("Loading call\u2026"));
        prepare(gate, [gate](WebViewModule *views) {
            if (!views || s_engineStarted) {
                gate->deleteLater();
                return;
            }
            // The libraries took a while to load: the engine's start, the
            // long step, waits until nobody uses the program again.
            gate->whenIdle([gate, views] {
                startEngine(views);
                gate->deleteLater();
            });
        });
    });
}
