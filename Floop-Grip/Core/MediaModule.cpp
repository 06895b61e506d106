#include "MediaModule.h"

#include "AudioInputBackend.h"
#include "Log.h"
#include "Paths.h"
#include "ReelCaptureSource.h"

#include <QFileInfo>
#include <QLibrary>
#include <QMutex>
#include <QMutexLocker>

#include <atomic>
#include <mutex>

namespace {
// Set by the media classes' own start-up code as the module loads, or, when
// they are linked in, as the program starts.
std::atomic<MediaModule *> s_media = nullptr;
// Guards s_tried and the load itself; s_media is atomic because get reads it before taking this
// lock.
QMutex s_loadLock;
bool s_tried = false;

using ModuleEntry = MediaModule *(*)();

// The first candidate that exists decides: if it does not load or lacks the entry function, the
// loop ends and later paths are not tried. The local QLibrary may go out of scope, since its
// destructor does not unload the library.
MediaModule *loadModule()
{
    QString error = QStringLiteral("%1 not found beside the program: no camera, microphone or movies")
                        .arg(MediaModule::fileName);
    for (const QString &path : MediaModule::candidatePaths()) {
        if (!QFileInfo::exists(path))
            continue;
        QLibrary library(path);
        // Every symbol is bound now, so a module that does not fit this
        // program fails here with a message instead of later in a call.
        library.setLoadHints(QLibrary::ResolveAllSymbolsHint);
        if (!library.load()) {
            error = QStringLiteral("could not load %1: %2").arg(path, library.errorString());
            break;
        }
        if (const auto entry = reinterpret_cast<ModuleEntry>(library.resolve(MediaModule::entryName)))
            return entry();
        error = QStringLiteral("%1 has no %2").arg(path, QLatin1String(MediaModule::entryName));
        break;
    }
    Log::line(QStringLiteral("Media"), error);
    return nullptr;
}

// Refuses to start by returning a message from start, and drops the tap it is given, so no audio
// ever arrives.
class SilentEngine : public AudioInputEngine {
public:
    bool setCurrentDevice(AudioDeviceID) override { return false; }
    AudioTapFormat inputFormat() override { return {}; }
    void installTap(int, const AudioTapFormat &, Tap) override {}
    void removeTap() override {}
    std::optional<QString> start() override { return QStringLiteral("no media module"); }
    void stop() override {}
};

class NoAudioInput : public AudioInputBackend {
public:
    QList<AudioInputDevice> inputDevices() override { return {}; }
    AudioDeviceID defaultInputDevice() override { return 0; }
    bool hasDefaultCaptureDevice() override { return false; }
    std::shared_ptr<AudioInputEngine> makeEngine() override { return std::make_shared<SilentEngine>(); }
    void setConfigurationChangeHandler(std::function<void()>) override {}
};

class NoReelCapture : public ReelCaptureSource {
public:
    void configure() override {}
    bool start() override { return false; }
    void stop() override {}
    bool isActive() const override { return false; }
    bool hasAudio() const override { return false; }
};

// Made with the objects that own them, which the program makes as it starts:
// the module loads when one is first used instead.
class LazyAudioInput : public AudioInputBackend {
public:
    QList<AudioInputDevice> inputDevices() override { return backend().inputDevices(); }
    AudioDeviceID defaultInputDevice() override { return backend().defaultInputDevice(); }
    bool hasDefaultCaptureDevice() override { return backend().hasDefaultCaptureDevice(); }
    std::shared_ptr<AudioInputEngine> makeEngine() override { return backend().makeEngine(); }
    void setConfigurationChangeHandler(std::function<void()> handler) override
    {
        backend().setConfigurationChangeHandler(std::move(handler));
    }

private:
    AudioInputBackend &backend()
    {
        // Threads that arrive together wait for one choice of backend, which then holds for this
        // object's life. The fallback makes sure that the pointer returned below is not null.
        std::call_once(m_made, [this] {
            if (MediaModule *media = MediaModule::get())
                m_backend = media->makeAudioInputBackend();
            if (!m_backend)
                m_backend = std::make_shared<NoAudioInput>();
        });
        return *m_backend;
    }

    std::once_flag m_made;
    std::shared_ptr<AudioInputBackend> m_backend;
};

// The real source is made on the thread the recorder runs its source on, as
// the recorder first configures it.
class LazyReelCapture : public ReelCaptureSource {
public:
    void configure() override { source().configure(); }
    bool start() override { return source().start(); }
    // Stop, isActive and hasAudio test m_source instead of calling source(), so asking them before
    // configure or start does not load the module.
    void stop() override
    {
        if (m_source)
            m_source->stop();
    }
    bool isActive() const override { return m_source && m_source->isActive(); }
    bool hasAudio() const override { return m_source && m_source->hasAudio(); }

private:
    ReelCaptureSource &source()
    {
        if (!m_source) {
            MediaModule *media = MediaModule::get();
            m_source = media ? media->makeReelCaptureSource() : nullptr;
            if (!m_source)
                m_source = new NoReelCapture;
            // The parent deletes the source with this object. Qt requires parent and child to live
            // in the same thread, so this object must belong to the thread that makes the first
            // configure or start call.
            m_source->setParent(this);
            // Direct connections pass each frame and audio block on in the thread that emitted it,
            // without queueing it for this object's event loop.
            connect(m_source, &ReelCaptureSource::videoFrame, this, &ReelCaptureSource::videoFrame,
                    Qt::DirectConnection);
            connect(m_source, &ReelCaptureSource::audioData, this, &ReelCaptureSource::audioData,
                    Qt::DirectConnection);
        }
        return *m_source;
    }

    ReelCaptureSource *m_source = nullptr;
};
} // namespace

QStringList MediaModule::candidatePaths()
{
    QStringList paths{Paths::appFolder() + QLatin1Char('/') + fileName};
#ifdef FG_MEDIA_BUILD_PATH
    // The build path comes second, so a module beside the program wins over it.
    if (Paths::runsFromBuildTree())
        paths << QStringLiteral(FG_MEDIA_BUILD_PATH);
#endif
    return paths;
}

// Replaces whatever was registered before, and get sees it even after a failed load, because it
// checks s_media first.
void MediaModule::provide(MediaModule *media)
{
    s_media = media;
}

bool MediaModule::loaded()
{
    return s_media != nullptr;
}

MediaModule *MediaModule::get()
{
    if (MediaModule *media = s_media)
        return media;
    QMutexLocker lock(&s_loadLock);
    if (!s_tried) {
        // Set before the attempt, so a failure is remembered and later calls return null without
        // searching or logging again.
        s_tried = true;
        if (MediaModule *media = loadModule())
            s_media = media;
    }
    // Read again because another thread may have finished the load while this one waited for the
    // lock.
    return s_media;
}

std::shared_ptr<AudioInputBackend> MediaModule::audioInputBackend()
{
    return std::make_shared<LazyAudioInput>();
}

ReelCaptureSource *MediaModule::reelCaptureSource()
{
    // Made without a parent, so the caller must delete it or give it one.
    return new LazyReelCapture;
}
