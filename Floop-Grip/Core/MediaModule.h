#pragma once
#include <QImage>
#include <QMetaObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

class AudioInputBackend;
class QObject;
class ReelCaptureSource;
struct SoundServerInfo;

// A still-photo camera, made and used on one thread (the camera manager's
// session thread).
class StillCamera {
public:
    virtual ~StillCamera() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;
    // Takes a photo when the camera is running and ready; it arrives through
    // the handler the camera was made with.
    virtual void capture() = 0;
};

// What the program does with cameras, microphones and movies. Qt Multimedia
// and the sound server's client libraries are about half of what the program
// would otherwise load before its first window, and that window uses none of
// them: they live in a module beside the program (fg_media), loaded the first
// time something here is asked for. A program that links the media classes
// directly (tests, benchmarks) has them without loading anything.
class MediaModule {
public:
    // The module's file name, looked for beside the program, then, for a
    // program that runs from its build tree, in that tree.
    static inline const QString fileName = QStringLiteral("libfg_media.so");
    // The C function the module exports: returns its media classes.
    static constexpr const char *entryName = "fg_mediaModule";

    virtual ~MediaModule() = default;

    // The microphones of the sound server.
    virtual std::shared_ptr<AudioInputBackend> makeAudioInputBackend() = 0;
    virtual bool hasAudioInput() = 0;
    virtual bool hasVideoInput() = 0;
    // The default microphone's name; empty without one.
    virtual QString defaultAudioInputName() = 0;

    // Picks the front camera (else the default one) on the calling thread and
    // returns what makes a still camera on it, on whatever thread that is
    // called; the maker returns null when there is no camera or it cannot be
    // opened. `photo` gets each photo taken, on the maker's thread.
    virtual std::function<std::unique_ptr<StillCamera>()>
    frontStillCamera(std::function<void(const QImage &photo)> photo) = 0;

    // What the sound server says of itself (SoundServerProbe::ask).
    virtual SoundServerInfo askSoundServer(int timeoutMs) = 0;

    // The reel's capture: the front camera and the default microphone.
    virtual ReelCaptureSource *makeReelCaptureSource() = 0;

    // A player of the movie file at `path`, a child of `parent`, with its
    // sound on the default output where there is one and each picture handed
    // to `picture`. Play, pause and stop go through the calls below.
    virtual QObject *makeMoviePlayer(const QString &path, QObject *parent,
                                     std::function<void(const QImage &picture)> picture) = 0;
    virtual void play(QObject *player) = 0;
    virtual void pause(QObject *player) = 0;
    virtual void stop(QObject *player) = 0;
    // Plays `player` again from the start each time it reaches its end, while
    // the connection (bound to `context`) lasts.
    virtual QMetaObject::Connection repeatAtEnd(QObject *player, QObject *context) = 0;

    // The media classes: the ones provided, else the module's, loaded on the
    // first call. Null, with one log line, when the module cannot be loaded;
    // it is not tried again.
    static MediaModule *get();
    // A microphone backend that loads the module at its first use and is the
    // module's from then on, else one without devices whose engines do not
    // start.
    static std::shared_ptr<AudioInputBackend> audioInputBackend();
    // A reel capture that loads the module as it is first configured: the
    // module's, else one without camera or microphone.
    static ReelCaptureSource *reelCaptureSource();
    // Media classes linked into the program register themselves here.
    static void provide(MediaModule *media);
    // Whether the module is loaded, or the classes were provided.
    static bool loaded();
    // Where the module is looked for, in order.
    static QStringList candidatePaths();
};
