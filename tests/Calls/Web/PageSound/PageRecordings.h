#pragma once
#include "BridgedWebPage.h"
#include "CallManager.h"
#include "CallWebView.h"
#include "PageSoundPieces.h"
#include "PageTexts.h"
#include "SfuRoomManager.h"
#include "SfuRoomWebView.h"

#include <QDeadlineTimer>
#include <QJsonObject>
#include <QTest>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// A call page and a room page open at once, both with the microphone and both
// recording it, as a user has them: what each handed over at the stop.
namespace PageRecordings {

// What one page handed over: the WAV its "recordingSound" pieces make (or, in
// the old form, the one in its "recordingComplete", from the message's JSON or
// its long texts) and the mutes it said.
struct Handed {
    QByteArray wav;
    int pieces = 0;
    QVariant mutes;
    // When the page was asked to record and to stop.
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point stopped;
    // The page's own stamp of its recording's first sample (its "startedAt",
    // ms since the epoch; 0: it said none): the time its sound is placed from.
    qint64 pageStartedAtMs = 0;
    double recordedSeconds() const { return std::chrono::duration<double>(stopped - started).count(); }
};

struct Both {
    Handed call;
    Handed room;
};

// The open pages, for what happens to them while they record.
struct Pages {
    CallManager &call;
    SfuRoomManager &room;
    QWebEnginePage *callPage;
    QWebEnginePage *roomPage;
};

// A page's "recordingComplete", with the WAV its pieces make or, where it
// carries one itself, that at `wavPath`, and its mutes at `mutesPath` (keys
// joined by '/'); none for any other message. `fieldsPath`: where its fields
// are (empty: the body itself).
inline std::optional<Handed> handedOver(const QJsonObject &body, const PageTexts &texts, PageSoundPieces &pieces,
                                        const QString &fieldsPath, const QString &wavPath, const QString &mutesPath)
{
    if (body.value(QStringLiteral("event")).toString() != QLatin1String("recordingComplete"))
        return std::nullopt;
    const auto at = [&body](const QString &path) {
        QJsonValue v = body;
        for (const QString &key : path.split(QLatin1Char('/'), Qt::SkipEmptyParts))
            v = v.toObject().value(key);
        return v;
    };
    Handed handed;
    handed.mutes = at(mutesPath).toVariant();
    pieces.complete(at(fieldsPath).toObject());
    handed.pieces = pieces.pieces;
    if (const std::optional<QByteArray> text = texts.take(wavPath))
        handed.wav = QByteArray::fromBase64(*text);
    else if (at(wavPath).isString())
        handed.wav = QByteArray::fromBase64(at(wavPath).toString().toLatin1());
    else
        handed.wav = pieces.wav();
    return handed;
}

// Gathers a page's pieces (its fields at `fieldsPath`), the stamp of its
// first sample they carry and its hand-over.
inline void collect(BridgedWebPage *page, PageSoundPieces &pieces, qint64 &startedAtMs, std::optional<Handed> &handed,
                    const QString &fieldsPath, const QString &wavPath, const QString &mutesPath)
{
    QObject::connect(page, &BridgedWebPage::messageReceived, page,
                     [&pieces, &startedAtMs, &handed, fieldsPath, wavPath, mutesPath](
                         const QString &, const QJsonValue &body, const PageTexts &texts) {
                         const QJsonObject o = body.toObject();
                         const QJsonObject fields = fieldsPath.isEmpty() ? o : o.value(fieldsPath).toObject();
                         const QString event = o.value(QStringLiteral("event")).toString();
                         // The sound's own stamp, not the room's word of its press.
                         if (event == QLatin1String("recordingSound") || event == QLatin1String("recordingComplete")) {
                             if (const qint64 stamp = fields.value(QStringLiteral("startedAt")).toInteger(0); stamp > 0)
                                 startedAtMs = stamp;
                         }
                         if (event == QLatin1String("recordingSound")) {
                             pieces.add(fields, texts,
                                        fieldsPath.isEmpty() ? QStringLiteral("data") : fieldsPath + QStringLiteral("/data"));
                         } else if (!handed) {
                             handed = handedOver(o, texts, pieces, fieldsPath, wavPath, mutesPath);
                         }
                     });
}

// Records on both pages for `recordMs`; `meanwhile` runs a second into it,
// `beforeStart` right before the pages are asked to record, `afterStop` once
// both have handed over. None, with the test failed, when the pages did not
// get that far.
inline std::optional<Both> record(int recordMs, const std::function<void(Pages &)> &meanwhile = {},
                                  const std::function<void()> &beforeStart = {},
                                  const std::function<void(Pages &)> &afterStop = {})
{
    std::optional<Both> both;
    [&] {
        // Before the pages, which may still send while they go.
        std::optional<Handed> callHanded;
        std::optional<Handed> roomHanded;
        PageSoundPieces callPieces;
        PageSoundPieces roomPieces;
        qint64 callStartedAtMs = 0;
        qint64 roomStartedAtMs = 0;
        bool roomRecords = false;
        CallManager call;
        call.createCall();
        CallWebView callView(*call.callID(), &call);
        QVERIFY2(callView.pageLoaded(), "resources/call-host.html is missing");
        callView.resize(400, 700);
        callView.show();

        SfuRoomManager room;
        room.hostUsername = QStringLiteral("Alice");
        room.createRoom(SfuRoomMode::voice, QStringLiteral("Sound1"));
        SfuRoomWebView roomView(*room.roomID(), SfuRoomMode::voice, QStringLiteral("Alice"),
                                QStringLiteral("Alice A"), QString(), &room);
        QVERIFY2(roomView.hasPage(), "resources/sfu-room-host.html is missing");
        auto *roomPage = qobject_cast<BridgedWebPage *>(roomView.page());
        QVERIFY(roomPage);
        QObject::connect(roomPage, &BridgedWebPage::messageReceived, roomPage,
                         [&](const QString &, const QJsonValue &body, const PageTexts &) {
                             roomRecords = roomRecords
                                        || body[QStringLiteral("event")] == QJsonValue(QStringLiteral("recordingStarted"));
                         });
        roomView.resize(400, 700);
        roomView.show();
        const auto collectBoth = [&] {
            collect(callView.bridgedPage(), callPieces, callStartedAtMs, callHanded, QString(), QStringLiteral("data"),
                    QStringLiteral("mutes"));
            collect(roomPage, roomPieces, roomStartedAtMs, roomHanded, QStringLiteral("data"),
                    QStringLiteral("data/audio"), QStringLiteral("data/mutes"));
        };
        collectBoth();

        // Both pages have the microphone: the call page says it waits for the
        // other side, the room page that it is connected.
        const auto callStatus = [&] {
            // Shared with the answer, which may come after the wait gave up.
            auto answer = std::make_shared<std::optional<QString>>();
            callView.page()->runJavaScript(QStringLiteral("document.getElementById('status').textContent"),
                                           [answer](const QVariant &v) { *answer = v.toString(); });
            (void)QTest::qWaitFor([&] { return answer->has_value(); }, 10000);
            return answer->value_or(QString());
        };
        QTRY_VERIFY_WITH_TIMEOUT(bool(call.jsStartRecording) && bool(room.jsStartRecording), 60000);
        QTRY_COMPARE_WITH_TIMEOUT(room.state(), SfuRoomState::live, 120000);
        QTRY_COMPARE_WITH_TIMEOUT(callStatus(), QStringLiteral("Waiting for the other side..."), 120000);

        qInfo("both pages have the microphone");
        if (beforeStart)
            beforeStart();
        const auto callStarted = std::chrono::steady_clock::now();
        call.jsStartRecording(QStringLiteral("mixed"), QStringLiteral("recording-1"));
        const auto roomStarted = std::chrono::steady_clock::now();
        room.jsStartRecording();
        QTRY_VERIFY_WITH_TIMEOUT(roomRecords, 120000);
        qInfo("both pages record");
        const QDeadlineTimer recording(recordMs);
        QTest::qWait(1000);
        if (meanwhile) {
            Pages pages{call, room, callView.page(), roomView.page()};
            meanwhile(pages);
        }
        QTest::qWait(int(std::max<qint64>(0, recording.remainingTime())));
        // The pages' managers take a long recording's text for themselves:
        // the hand-over comes here alone.
        QObject::disconnect(callView.bridgedPage(), &BridgedWebPage::messageReceived, nullptr, nullptr);
        QObject::disconnect(roomPage, &BridgedWebPage::messageReceived, nullptr, nullptr);
        collectBoth();
        const auto callStopped = std::chrono::steady_clock::now();
        call.jsStopRecording();
        const auto roomStopped = std::chrono::steady_clock::now();
        room.jsStopRecording();
        QTRY_VERIFY_WITH_TIMEOUT(callHanded.has_value(), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(roomHanded.has_value(), 60000);
        QVERIFY2(callPieces.error.isEmpty(), qPrintable(QStringLiteral("call page: ") + callPieces.error));
        QVERIFY2(roomPieces.error.isEmpty(), qPrintable(QStringLiteral("room page: ") + roomPieces.error));
        if (afterStop) {
            Pages pages{call, room, callView.page(), roomView.page()};
            afterStop(pages);
        }
        both = Both{*callHanded, *roomHanded};
        both->call.started = callStarted;
        both->call.stopped = callStopped;
        both->room.started = roomStarted;
        both->room.stopped = roomStopped;
        both->call.pageStartedAtMs = callStartedAtMs;
        both->room.pageStartedAtMs = roomStartedAtMs;
    }();
    return both;
}

} // namespace PageRecordings
