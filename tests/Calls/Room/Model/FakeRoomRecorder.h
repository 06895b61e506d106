#pragma once
#include "SfuRoomRecorder.h"

#include <QWidget>

// A window recorder that films nothing: it remembers what it was asked and
// answers the stop with what the test scripted.
class FakeRoomRecorder : public SfuRoomRecorder {
public:
    bool recording = false;
    bool startSucceeds = true;
    QString videoPath = QStringLiteral("/tmp/fake/video.mp4");
    QList<QWidget *> startedOn;
    std::optional<QByteArray> stoppedWithAudio;
    int stopCalls = 0;
    bool showedSomething = true;
    Completion pending; // the completion of the last stop, called by the test

    bool isRecording() const override { return recording; }
    std::optional<QString> start(QWidget *window, qint64) override
    {
        startedOn.append(window);
        if (!startSucceeds)
            return std::nullopt;
        recording = true;
        return videoPath;
    }
    bool showedAnything() const override { return showedSomething; }
    void stop(std::optional<QByteArray> audioData, Completion completion) override
    {
        ++stopCalls;
        recording = false;
        stoppedWithAudio = audioData;
        pending = std::move(completion);
    }
};
