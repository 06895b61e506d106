#include "SfuRoomCallRecorder.h"

#include "CallRecorder.h"

SfuRoomCallRecorder::SfuRoomCallRecorder()
    : m_recorder(std::make_unique<CallRecorder>())
{
}

SfuRoomCallRecorder::~SfuRoomCallRecorder() = default;

bool SfuRoomCallRecorder::isRecording() const { return m_recorder->isRecording(); }

std::optional<QString> SfuRoomCallRecorder::start(QWidget *window) { return m_recorder->start(window); }

void SfuRoomCallRecorder::stop(std::optional<QByteArray> audioData, Completion completion)
{
    m_recorder->stop(audioData, std::move(completion));
}

void SfuRoomCallRecorder::stopAt(std::optional<QByteArray> audioData, qint64 pictureEndMs, Completion completion)
{
    m_recorder->stop(audioData, std::move(completion), pictureEndMs);
}

void SfuRoomCallRecorder::stopWithSoundFile(const QString &soundPath, const QString &encodedPath,
                                            qint64 pictureEndMs, Completion completion)
{
    m_recorder->stopWithSoundFile(soundPath, encodedPath, std::move(completion), pictureEndMs);
}

bool SfuRoomCallRecorder::showedAnything() const
{
    return m_recorder->frameCount() > 0 && m_recorder->showsAnything();
}
