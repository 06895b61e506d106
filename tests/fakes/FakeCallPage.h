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
};
