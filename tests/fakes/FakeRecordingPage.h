#pragma once
// The page side of a recording, driving either a call's controller or a
// room's manager with the same events (header only: for tests that link the
// calls code).
#include "CallRecorder.h"
#include "CallRecordingController.h"
#include "FakeCallPage.h"
#include "QuickRecordingTiming.h"
#include "SfuRoomManager.h"
#include "TestWav.h"

#include <QDateTime>
#include <QJsonObject>
#include <QWidget>

class FakeRecordingPage {
public:
    static constexpr int rate = 48000;

    explicit FakeRecordingPage(bool isRoom)
        : room(isRoom)
    {
        roomModel.jsStopRecording = [this] { ++roomStops; };
    }

    // A room page's "recordingSound": 16-bit mono `samples` `at` frames into
    // its recording.
    static QJsonObject roomSoundPiece(qint64 at, const QByteArray &samples, int pieceRate = rate)
    {
        return QJsonObject{{QStringLiteral("at"), at},
                           {QStringLiteral("rate"), pieceRate},
                           {QStringLiteral("data"), QString::fromLatin1(samples.toBase64())}};
    }

    // A voice recording, or a film of `panel`.
    void start(QWidget *panel = nullptr)
    {
        if (room) {
            roomModel.setRoomPanel(panel);
            roomModel.createRoom(panel ? SfuRoomMode::video : SfuRoomMode::voice);
            roomModel.handleSfuEvent(QStringLiteral("recordingStarted"), {});
            startedAt = QDateTime::currentMSecsSinceEpoch();
        } else {
            call.startRecording(panel ? RecordingMode::guestVideo : RecordingMode::audioOnly, panel, page.hooks());
            startedAt = panel ? call.callRecorder()->filmStartedAtMs() : 0;
        }
    }
    bool filming()
    {
        return room ? roomModel.callRecorder() && roomModel.callRecorder()->isRecording()
                    : call.callRecorder()->isRecording();
    }
    // `frames` of the beeping microphone `at` frames into the recording.
    void piece(qint64 at, qint64 frames)
    {
        const QByteArray samples = beepSamples(at, int(frames));
        if (room)
            roomModel.handleSfuEvent(QStringLiteral("recordingSound"), roomSoundPiece(at, samples));
        else
            call.handleRecordingSound(page.soundPiece(at, samples, rate, startedAt), page.page);
    }
    void second(qint64 s) { piece(s * rate, rate); }
    void stop(QWidget *panel = nullptr)
    {
        if (room)
            roomModel.stopRecording();
        else
            call.stopRecording(panel, page.hooks());
    }
    // The page's "recordingComplete" once its `frames` went in pieces.
    void handOver(qint64 frames)
    {
        if (room)
            roomModel.handleSfuEvent(QStringLiteral("recordingComplete"),
                                     QJsonObject{{QStringLiteral("streamed"), true}});
        else
            call.handleRecordingComplete(page.handOverStreamed(frames), page.page);
    }
    void pageGone(SfuRoomManager::PageEnd why)
    {
        if (room)
            roomModel.pageGone(why);
        else
            call.pageGone(page.page, CallRecordingController::PageEnd(int(why)));
    }
    // The page was told to stop.
    bool stopped() const { return room ? roomStops > 0 : page.calls.contains(QStringLiteral("stop")); }
    // Nothing of the recording is still on its way.
    bool done()
    {
        return room ? !roomModel.isRecordingPending() && !filming() : !call.isFinishing() && !call.awaitsPageSound();
    }
    RecordingOutcome outcome() const { return room ? roomModel.postOutcome() : call.recordingOutcome(); }
    QString said() const { return room ? roomModel.postStatus() : call.recordingStatus(); }
    QString saved() const
    {
        return (room ? roomModel.savedRecordingPath() : call.savedRecordingPath()).value_or(QString());
    }

    const bool room;
    CallRecordingController call{quickRecordingTiming()};
    FakeCallPage page;
    SfuRoomManager roomModel;
    int roomStops = 0;
    // When the film started (a call's voice recording: 0).
    qint64 startedAt = 0;
};
