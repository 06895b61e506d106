// The room page's messages and what each changes in the room model.
#include "SfuRoomManager.h"

#include "Json.h"
#include "Log.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QMetaObject>
#include <cmath>

namespace {
const QString kComponent = QStringLiteral("SfuRoomManager");

// Strict standard Base64: anything outside the alphabet (line breaks, spaces) or
// a length that is not a multiple of four fails.
std::optional<QByteArray> decodeBase64(const QString &text)
{
    // Qt's decoder also takes text with its padding left off, so the length is checked here: five
    // characters fail before decoding. Zero characters pass and give an empty array, which is not
    // the same as nullopt.
    if (text.size() % 4 != 0)
        return std::nullopt;
    for (QChar c : text)
        if (c.unicode() > 0x7f)
            return std::nullopt;
    const QByteArray::FromBase64Result r =
        QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!r)
        return std::nullopt;
    return r.decoded;
}

// A nullopt result means that the roster is missing or malformed, and handleRoster() then keeps
// the participants it has. An empty list is a valid roster and clears them.
std::optional<QList<SfuParticipant>> parseRoster(const QJsonObject &data)
{
    const std::optional<QJsonArray> list = Json::optArray(data, QStringLiteral("roster"));
    if (!list)
        return std::nullopt;
    QList<SfuParticipant> roster;
    for (const QJsonValue &v : *list) {
        // One entry that is not an object rejects the whole roster, while an object without a
        // peerId is only skipped. Of three objects with one lacking its peerId, two participants
        // remain.
        if (!v.isObject())
            return std::nullopt;
        const QJsonObject o = v.toObject();
        const std::optional<QString> peerId = Json::optString(o, QStringLiteral("peerId"));
        if (!peerId)
            continue;
        roster.append(SfuParticipant{*peerId, Json::string(o, QStringLiteral("name")),
                                     Json::string(o, QStringLiteral("avatar")),
                                     Json::boolean(o, QStringLiteral("muted")),
                                     Json::boolean(o, QStringLiteral("cameraOff"))});
    }
    return roster;
}

// The id, the sender object and the content are required, and without one of them there is no
// message. The other fields are read through the Json helpers and do not cause a rejection.
std::optional<SfuChatMessage> parseChat(const QJsonObject &data)
{
    const std::optional<QJsonObject> message = Json::optObject(data, QStringLiteral("message"));
    if (!message)
        return std::nullopt;
    const std::optional<QString> id = Json::optString(*message, QStringLiteral("id"));
    const std::optional<QJsonObject> from = Json::optObject(*message, QStringLiteral("from"));
    const std::optional<QString> content = Json::optString(*message, QStringLiteral("content"));
    if (!id || !from || !content)
        return std::nullopt;
    const double atMs = Json::number(*message, QStringLiteral("at"));
    SfuChatMessage m;
    m.id = *id;
    m.fromPeerId = Json::string(*from, QStringLiteral("peerId"));
    m.fromName = Json::string(*from, QStringLiteral("name"));
    m.fromAvatar = Json::string(*from, QStringLiteral("avatar"));
    m.content = *content;
    m.tip = Json::integer(*message, QStringLiteral("tip"));
    // The page sends milliseconds since the epoch as a JSON number, which may carry a fraction:
    // 1500.6 becomes 1501.
    m.at = QDateTime::fromMSecsSinceEpoch(qint64(std::llround(atMs)), Qt::UTC);
    return m;
}
} // namespace

// Takes events from the page, queued by SfuRoomWebView::onMessage(), and also a
// "recordingComplete" with empty data from SfuRoomWindow when a panel closes over a running film.
// An event name not listed here is ignored.
void SfuRoomManager::handleSfuEvent(const QString &event, const QJsonObject &data)
{
    if (event == QLatin1String("connected")) {
        // A repeated "connected" must not start the duration timer again for a room that is
        // already live.
        if (m_state == SfuRoomState::live)
            return;
        publish(m_state, SfuRoomState::live);
        startDurationTimer();
    } else if (event == QLatin1String("roster")) {
        handleRoster(data);
    } else if (event == QLatin1String("peer-state")) {
        handlePeerState(data);
    } else if (event == QLatin1String("chat")) {
        handleChat(data);
    } else if (event == QLatin1String("recordingStarted")) {
        handleRecordingStarted();
    } else if (event == QLatin1String("recordingComplete")) {
        handleRecordingComplete(data);
    } else if (event == QLatin1String("postAsFloop")) {
        // A request that names no privacy is forwarded as "public".
        if (onPostRequested)
            onPostRequested(Json::string(data, QStringLiteral("privacy"), QStringLiteral("public")));
    } else if (event == QLatin1String("discardRecording")) {
        handleDiscardRecording();
    } else if (event == QLatin1String("openURL")) {
        const std::optional<QString> url = Json::optString(data, QStringLiteral("url"));
        if (url && onOpenURLRequested)
            onOpenURLRequested(*url);
    } else if (event == QLatin1String("error")) {
        if (const std::optional<QString> message = Json::optString(data, QStringLiteral("message")))
            Log::line(kComponent, QStringLiteral("error: ") + *message);
    } else if (event == QLatin1String("disconnected")) {
        // The room is ended before its panel is closed, and the panel pointer is read only after
        // endRoom() has run. The close itself may still be held by SfuRoomWindow while a recording
        // is being saved.
        endRoom();
        if (m_roomPanel)
            m_roomPanel->close();
    }
}

// The two parts are independent: a message with only an audienceCount updates the count and leaves
// the participants as they were, and the other way round.
void SfuRoomManager::handleRoster(const QJsonObject &data)
{
    if (std::optional<QList<SfuParticipant>> roster = parseRoster(data))
        publish(m_participants, *roster);
    if (const std::optional<qint64> count = Json::optInteger(data, QStringLiteral("audienceCount")))
        publish(m_audienceCount, *count);
}

// Changes one participant already in the roster; a peer not listed there is ignored, as joining
// comes through the roster event.
void SfuRoomManager::handlePeerState(const QJsonObject &data)
{
    const std::optional<QString> peerId = Json::optString(data, QStringLiteral("peerId"));
    if (!peerId)
        return;
    for (qsizetype i = 0; i < m_participants.size(); ++i) {
        if (m_participants[i].id != *peerId)
            continue;
        // The change is made on a copy, so that the member itself changes only through publish().
        // A flag missing from the message keeps its current value: with only "muted" sent,
        // cameraOff stays.
        QList<SfuParticipant> updated = m_participants;
        updated[i].muted = Json::boolean(data, QStringLiteral("muted"), updated[i].muted);
        updated[i].cameraOff = Json::boolean(data, QStringLiteral("cameraOff"), updated[i].cameraOff);
        publish(m_participants, updated);
        return;
    }
}

void SfuRoomManager::handleChat(const QJsonObject &data)
{
    const std::optional<SfuChatMessage> message = parseChat(data);
    if (!message)
        return;
    QList<SfuChatMessage> updated = m_chatMessages;
    updated.append(*message);
    // The oldest messages go first. With the list at its limit, one new message makes it one too
    // long and exactly one is removed from the front.
    if (updated.size() > maxChatMessages)
        updated.remove(0, updated.size() - maxChatMessages);
    publish(m_chatMessages, updated);
}

// The page has begun recording the sound, and the film of the panel is started alongside it. The
// recording flag is set even if no film can start; handleRecordingComplete() then saves the sound
// alone as a WAV file.
void SfuRoomManager::handleRecordingStarted()
{
    if (!m_isRecording)
        publish(m_isRecording, true);
    // SfuRoomWindow clears the panel pointer when the panel closes, and without a panel there is
    // nothing to film.
    if (!m_roomPanel)
        return;
    if (!m_callRecorder) {
        Log::line(kComponent, QStringLiteral("Screen capture failed to start from JS trigger"));
        return;
    }
    // A film that is already running goes on; starting it again is not attempted.
    if (m_callRecorder->isRecording())
        return;
    const std::optional<QString> video = m_callRecorder->start(m_roomPanel);
    if (!video)
        Log::line(kComponent, QStringLiteral("Screen capture failed to start from JS trigger"));
    else
        Log::line(kComponent, QStringLiteral("Screen capture started from JS trigger → ") + *video);
}

// Each field is optional, and a missing one leaves the stored value alone. The sound then goes one
// of two ways: into the running film through the recorder's stop(), or to disk as a WAV file when
// nothing is being filmed. With empty data the film is finished without sound.
void SfuRoomManager::handleRecordingComplete(const QJsonObject &data)
{
    std::optional<QByteArray> audio;
    if (const std::optional<QString> text = Json::optString(data, QStringLiteral("audio"))) {
        // Text that does not decode leaves `audio` empty, so from here on it counts as no sound at
        // all.
        audio = decodeBase64(*text);
        if (audio) {
            publish(m_recordingWavData, audio);
            Log::line(kComponent, QStringLiteral("received WAV from JS: ") + QString::number(audio->size()) + QStringLiteral(" bytes"));
        }
    }
    if (const std::optional<QString> text = Json::optString(data, QStringLiteral("thumbnail")); text && !text->isEmpty()) {
        if (std::optional<QByteArray> thumb = decodeBase64(*text))
            publish(m_recordingThumbnail, thumb);
    }
    if (const std::optional<qint64> seconds = Json::optInteger(data, QStringLiteral("durationSec")))
        publish(m_recordingDurationSec, *seconds);
    if (const std::optional<qint64> rate = Json::optInteger(data, QStringLiteral("sampleRate")))
        publish(m_recordingSampleRate, *rate);
    // This goes out before the film is saved, so an ended recording does not yet mean that a saved
    // path is there: with a film it is published later, from the callback below.
    publish(m_isRecording, false);

    if (!m_callRecorder || !m_callRecorder->isRecording()) {
        if (audio)
            publish(m_savedRecordingPath, writeWavToDisk(*audio));
        return;
    }
    // The manager may be gone by the time the film is finished, so the callback holds it weakly.
    // It keeps its own copy of the sound for the WAV fallback.
    QPointer<SfuRoomManager> self(this);
    m_callRecorder->stop(audio, [self, audio](std::optional<QString> videoPath, std::optional<QByteArray> thumb) {
        // Posting to the application object makes the publishing run from the main thread's event
        // loop, whichever thread the recorder reports on. The manager is checked inside the posted
        // call because it can also disappear while that call waits.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, audio, videoPath, thumb] {
                if (!self)
                    return;
                if (videoPath) {
                    self->publish(self->m_savedRecordingPath, videoPath);
                    Log::line(kComponent, QStringLiteral("mux complete: ") + *videoPath);
                } else {
                    Log::line(kComponent, QStringLiteral("mux failed; falling back to WAV-only path"));
                    if (audio)
                        self->publish(self->m_savedRecordingPath, self->writeWavToDisk(*audio));
                }
                // A thumbnail already stored, such as the one the page sent, wins over the film's
                // own.
                if (!self->m_recordingThumbnail && thumb)
                    self->publish(self->m_recordingThumbnail, thumb);
            },
            Qt::QueuedConnection);
    });
}

// Empties the stored results of the last recording. Clearing the thumbnail matters for the next
// one too: the film's thumbnail is taken only while none is stored.
void SfuRoomManager::handleDiscardRecording()
{
    publish(m_recordingWavData, {});
    publish(m_recordingThumbnail, {});
    publish(m_savedRecordingPath, {});
    publish(m_recordingDurationSec, qint64(0));
    publish(m_postStatus, QString());
}
