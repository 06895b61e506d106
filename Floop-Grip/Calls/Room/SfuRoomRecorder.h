#pragma once
#include <QByteArray>
#include <QFile>
#include <QString>
#include <functional>
#include <optional>

class QWidget;

// What the room needs of a window recorder: film the room panel while the page
// records, then join the page's audio to the film. The program's window recorder
// is bound to this through a small adapter.
class SfuRoomRecorder {
public:
    virtual ~SfuRoomRecorder() = default;

    // True while a film is being written.
    virtual bool isRecording() const = 0;
    // Starts filming `window`; the path the finished film will have, or none
    // when filming could not start. `beganAtMs` (wall clock, ms since the
    // epoch; 0: now) is when the page began the recording: the film's time
    // begins there, so the page's sound, placed against it, keeps step with
    // the pictures however late the film was started.
    virtual std::optional<QString> start(QWidget *window, qint64 beganAtMs) = 0;
    // The wall-clock time of the running or last film's time zero; 0 for none.
    virtual qint64 filmStartedAtMs() const { return 0; }
    // Called once with the finished film's path (none when the join failed),
    // its thumbnail JPEG (none when there is none) and whether the audio given
    // was no WAV the film could take (the film is then silent, the bytes kept
    // beside it); possibly on another thread.
    using Completion = std::function<void(std::optional<QString> videoPath, std::optional<QByteArray> thumbnailJPEG,
                                          bool soundUnreadable)>;
    // Stops filming and joins `audioData` (a WAV file's bytes, or none) to the film.
    virtual void stop(std::optional<QByteArray> audioData, Completion completion) = 0;
    // The same, with the film's pictures ending `pictureEndMs` into the film
    // (all of them when negative): the page stopped its recording before it
    // handed the sound over, and the panel filmed meanwhile is no part of it.
    virtual void stopAt(std::optional<QByteArray> audioData, qint64 pictureEndMs, Completion completion)
    {
        (void)pictureEndMs;
        stop(std::move(audioData), std::move(completion));
    }
    // Where the sound of a stop with a sound file ended up: in the film,
    // beside the silent film as audio.wav because the join failed, or beside
    // it because it was no WAV the film could take. `filmFailure`, when
    // given, says why a film that ran with pictures could not be finished
    // (no videoPath): what it filmed and its sound stay where they were
    // written, for the next start to join.
    enum class SoundLeft { inFilm, beside, unreadable };
    using SoundFileCompletion =
        std::function<void(std::optional<QString> videoPath, std::optional<QByteArray> thumbnailJPEG, SoundLeft sound,
                           std::optional<QString> filmFailure)>;
    // The same with the sound written to disk as it came, at `soundPath` (a
    // 16-bit PCM WAV), rather than bytes in memory; `encodedPath`, when not
    // empty, holds the same sound already encoded (AAC in ADTS frames), to be
    // copied into the film. The sound becomes the film's audio.wav. By default
    // the file is read and handed to stopAt().
    virtual void stopWithSoundFile(const QString &soundPath, const QString &encodedPath, qint64 pictureEndMs,
                                   SoundFileCompletion completion);
    // Whether the last film got a picture that shows anything (a window the
    // screen held nothing of films one flat colour).
    virtual bool showedAnything() const { return true; }
};

inline void SfuRoomRecorder::stopWithSoundFile(const QString &soundPath, const QString &encodedPath,
                                               qint64 pictureEndMs, SoundFileCompletion completion)
{
    QFile file(soundPath);
    std::optional<QByteArray> sound;
    if (file.open(QIODevice::ReadOnly))
        sound = file.readAll();
    file.close();
    QFile::remove(soundPath);
    if (!encodedPath.isEmpty())
        QFile::remove(encodedPath);
    stopAt(std::move(sound), pictureEndMs,
           [completion = std::move(completion)](std::optional<QString> videoPath, std::optional<QByteArray> thumbnail,
                                                bool soundUnreadable) {
               completion(std::move(videoPath), std::move(thumbnail),
                          soundUnreadable ? SoundLeft::unreadable : SoundLeft::inFilm, std::nullopt);
           });
}
