#pragma once
#include "CallRecordingController.h"

#include <QStringList>
#include <QVariantMap>
#include <functional>

// A stand-in for the call page as the recording side sees it: it keeps the id
// each recording is given and hands it back with the recording's sound, as
// resources/call-host.html does.
struct FakeCallPage {
    QStringList calls; // "start <mode>", "stop", "clean on", "clean off"
    QString id;        // the id of the last recording the page was given
    std::function<void()> onStop;
    quint64 page = 0;

    CallRecordingController::PageHooks hooks()
    {
        CallRecordingController::PageHooks h;
        h.startRecording = [this](const QString &mode, const QString &recordingId) {
            calls << QStringLiteral("start ") + mode;
            id = recordingId;
        };
        h.stopRecording = [this] {
            calls << QStringLiteral("stop");
            if (onStop)
                onStop();
        };
        h.setCleanMode = [this](bool on) { calls << (on ? QStringLiteral("clean on") : QStringLiteral("clean off")); };
        h.page = page;
        return h;
    }

    // The page's "recordingComplete" for the recording `forId` (the last one
    // given by default); invalid values are left out.
    QVariantMap handOver(const QVariant &data, const QVariant &thumbnail = {}, const QString &forId = {}) const
    {
        QVariantMap map;
        map.insert(QStringLiteral("recordingId"), forId.isEmpty() ? id : forId);
        if (data.isValid())
            map.insert(QStringLiteral("data"), data);
        if (thumbnail.isValid())
            map.insert(QStringLiteral("thumbnail"), thumbnail);
        return map;
    }
    QVariantMap handOverWav(const QByteArray &wav, const QString &forId = {}) const
    {
        return handOver(QString::fromLatin1(wav.toBase64()), {}, forId);
    }
    // A piece of the sound as the page hands it over while it records:
    // 16-bit mono samples `at` frames into the recording.
    QVariantMap soundPiece(qint64 at, const QByteArray &samples, int rate = 48000, qint64 startedAtMs = 0,
                           const QString &forId = {}) const
    {
        QVariantMap map;
        map.insert(QStringLiteral("recordingId"), forId.isEmpty() ? id : forId);
        map.insert(QStringLiteral("at"), double(at));
        map.insert(QStringLiteral("rate"), double(rate));
        if (startedAtMs > 0)
            map.insert(QStringLiteral("startedAt"), double(startedAtMs));
        map.insert(QStringLiteral("data"), QString::fromLatin1(samples.toBase64()));
        return map;
    }
    // The page's "recordingComplete" once its sound went in pieces.
    QVariantMap handOverStreamed(qint64 frames, const QString &forId = {}) const
    {
        QVariantMap map;
        map.insert(QStringLiteral("recordingId"), forId.isEmpty() ? id : forId);
        map.insert(QStringLiteral("streamed"), true);
        map.insert(QStringLiteral("frames"), double(frames));
        return map;
    }
};
