/*
 * Passes the room's recording calls on to one CallRecorder that it owns for its whole life. Plain
 * stops differ only in whether an end of the picture is given, while a stop with a sound file also
 * translates the answer into the room interface's own type before the completion runs.
 */
#include "SfuRoomCallRecorder.h"

#include "CallRecorder.h"

SfuRoomCallRecorder::SfuRoomCallRecorder()
    : m_recorder(std::make_unique<CallRecorder>())
{
}

// Defined here, where CallRecorder is a complete type, because the unique_ptr must be able to
// delete it.
SfuRoomCallRecorder::~SfuRoomCallRecorder() = default;

bool SfuRoomCallRecorder::isRecording() const { return m_recorder->isRecording(); }

std::optional<QString> SfuRoomCallRecorder::start(QWidget *window, qint64 beganAtMs)
{
    return m_recorder->start(window, {}, beganAtMs);
}

qint64 SfuRoomCallRecorder::filmStartedAtMs() const { return m_recorder->filmStartedAtMs(); }

void SfuRoomCallRecorder::stop(std::optional<QByteArray> audioData, Completion completion)
{
    m_recorder->stop(audioData, std::move(completion));
}

void SfuRoomCallRecorder::stopAt(std::optional<QByteArray> audioData, qint64 pictureEndMs, Completion completion)
{
    m_recorder->stop(audioData, std::move(completion), pictureEndMs);
}

void SfuRoomCallRecorder::stopWithSoundFile(const QString &soundPath, const QString &encodedPath,
                                            qint64 pictureEndMs, SoundFileCompletion completion)
{
    m_recorder->stopWithSoundFile(
        soundPath, encodedPath,
        [completion = std::move(completion)](std::optional<QString> videoPath, std::optional<QByteArray> thumbnail,
                                             CallRecorder::SoundLeft sound, std::optional<QString> filmFailure) {
            // The two SoundLeft enums are separate types, so the values are mapped by name;
            // anything other than unreadable or beside is reported as inFilm.
            completion(std::move(videoPath), std::move(thumbnail),
                       sound == CallRecorder::SoundLeft::unreadable ? SoundLeft::unreadable
                       : sound == CallRecorder::SoundLeft::beside   ? SoundLeft::beside
                                                                    : SoundLeft::inFilm,
                       std::move(filmFailure));
        },
        pictureEndMs);
}

bool SfuRoomCallRecorder::showedAnything() const
{
    // With no frames the answer is false and showsAnything() is not asked.
    return m_recorder->frameCount() > 0 && m_recorder->showsAnything();
}
