/*
 * Lets the room drive a CallRecorder through the SfuRoomRecorder interface, holding it by a
 * pointer to a type that is only declared here, so that users of this header need not include the
 * recorder's own.
 */
#pragma once
#include "SfuRoomRecorder.h"

#include <memory>

class CallRecorder;

// The room's own window recorder: the program's CallRecorder behind the room's
// recorder interface.
class SfuRoomCallRecorder : public SfuRoomRecorder {
public:
    SfuRoomCallRecorder();
    ~SfuRoomCallRecorder() override;

    // Stays owned by this object: the pointer must not be deleted or kept beyond it.
    CallRecorder *recorder() const { return m_recorder.get(); }

    bool isRecording() const override;
    std::optional<QString> start(QWidget *window, qint64 beganAtMs) override;
    qint64 filmStartedAtMs() const override;
    void stop(std::optional<QByteArray> audioData, Completion completion) override;
    void stopAt(std::optional<QByteArray> audioData, qint64 pictureEndMs, Completion completion) override;
    void stopWithSoundFile(const QString &soundPath, const QString &encodedPath, qint64 pictureEndMs,
                           SoundFileCompletion completion) override;
    bool showedAnything() const override;

private:
    std::unique_ptr<CallRecorder> m_recorder;
};
