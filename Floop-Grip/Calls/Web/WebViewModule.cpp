#include "WebViewModule.h"

#include "Log.h"
#include "Paths.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLibrary>
#include <QOpenGLContext>
#include <QTimer>

#include <malloc.h>

QT_BEGIN_NAMESPACE
// Exported by Qt GUI: the context every OpenGL context of the program shares with.
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext *context);
Q_GUI_EXPORT QOpenGLContext *qt_gl_global_share_context();
QT_END_NAMESPACE

namespace {
WebViewModule *s_views = nullptr;
bool s_tried = false;
QOpenGLContext *s_shareContext = nullptr;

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

void WebViewModule::provide(WebViewModule *views)
{
    s_views = views;
}

QByteArray WebViewModule::engineFlags(const QByteArray &flags)
{
    static const QByteArray feature = "AudioServiceOutOfProcess";
    if (flags.contains(feature))
        return flags;
    // A second switch of the same name would replace the first: join the list there is.
    static const QByteArray disable = "--disable-features=";
    const qsizetype at = flags.indexOf(disable);
    if (at < 0)
        return (flags + ' ' + disable + feature).trimmed();
    QByteArray out = flags;
    out.insert(at + disable.size(), feature + ',');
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
    if (s_views || s_tried)
        return s_views;
    s_tried = true;
    prepareSharedOpenGLContext();
    // The engine reads its switches when it starts, with the first page.
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", engineFlags(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS")));
    for (const QString &path : candidatePaths()) {
        if (!QFileInfo::exists(path))
            continue;
        QLibrary library(path);
        // Every symbol is bound now, so a module that does not fit this
        // program fails here with a message instead of later in a call.
        library.setLoadHints(QLibrary::ResolveAllSymbolsHint);
        if (!library.load()) {
            Log::line(QStringLiteral("WebViews"), QStringLiteral("could not load %1: %2").arg(path, library.errorString()));
            return nullptr;
        }
        using Entry = WebViewModule *(*)();
        const auto entry = reinterpret_cast<Entry>(library.resolve(entryName));
        if (entry && !s_views)
            s_views = entry();
        if (!s_views)
            Log::line(QStringLiteral("WebViews"), QStringLiteral("%1 provides no web views").arg(path));
        return s_views;
    }
    Log::line(QStringLiteral("WebViews"),
              QStringLiteral("%1 not found beside the program: call and room pages stay empty").arg(fileName));
    return nullptr;
}
