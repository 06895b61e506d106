#pragma once
#include <QByteArray>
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
    // when filming could not start.
    virtual std::optional<QString> start(QWidget *window) = 0;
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
    // Whether the last film got a picture that shows anything (a window the
    // screen held nothing of films one flat colour).
    virtual bool showedAnything() const { return true; }
};
