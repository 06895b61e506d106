// The room page's messages and what each changes in the room model.
#include "SfuRoomManager.h"

#include "CallRecorder.h"
#include "RecordingOutcomeText.h"

#include "AvBackground.h"
#include "Json.h"
#include "LargeBuffer.h"
#include "Log.h"
#include "AtomicFile.h"
#include "PageSoundWriter.h"
#include "RecordingSession.h"
#include "PageWav.h"
#include "RecordingCommit.h"
#include "RoomSoundMark.h"
#include "Paths.h"
#include "RecordingRecovery.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QMetaObject>
#include <QThreadPool>
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

namespace {
const QString kComponent = QStringLiteral("SfuRoomManager");

// Strict standard Base64: anything outside the alphabet (line breaks, spaces) or
// a length that is not a multiple of four fails.
std::optional<QByteArray> decodeBase64(const QString &text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    for (QChar c : text)
        if (c.unicode() > 0x7f)
            return std::nullopt;
    return LargeBuffer::decodeBase64(text);
}

// The same for the text's raw bytes (any byte outside the alphabet fails),
// decoded into their own memory; the text is used up.
std::optional<QByteArray> decodeBase64(QByteArray &&text)
{
    if (text.size() % 4 != 0) {
        LargeBuffer::release(text);
        return std::nullopt;
    }
    return LargeBuffer::decodeBase64InPlace(std::move(text));
}

// Runs `work` on the GUI thread after what is already queued there.
void onMainThread(std::function<void()> work)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
}

std::optional<QList<SfuParticipant>> parseRoster(const QJsonObject &data)
{
    const std::optional<QJsonArray> list = Json::optArray(data, QStringLiteral("roster"));
    if (!list)
        return std::nullopt;
    QList<SfuParticipant> roster;
    for (const QJsonValue &v : *list) {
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
    m.at = QDateTime::fromMSecsSinceEpoch(qint64(std::llround(atMs)), Qt::UTC);
    return m;
}
} // namespace

void SfuRoomManager::handleSfuEvent(const QString &event, const QJsonObject &data, const PageTexts &texts)
{
    if (event == QLatin1String("connected")) {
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
        handleRecordingStarted(data);
    } else if (event == QLatin1String("recordingComplete")) {
        handleRecordingComplete(data, texts);
    } else if (event == QLatin1String("recordingSound")) {
        handleRecordingSound(data);
    } else if (event == QLatin1String("postAsFloop")) {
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
        endRoom();
        if (m_roomPanel)
            m_roomPanel->close();
    }
}

void SfuRoomManager::handleRoster(const QJsonObject &data)
{
    if (std::optional<QList<SfuParticipant>> roster = parseRoster(data))
        publish(m_participants, *roster);
    if (const std::optional<qint64> count = Json::optInteger(data, QStringLiteral("audienceCount")))
        publish(m_audienceCount, *count);
}

void SfuRoomManager::handlePeerState(const QJsonObject &data)
{
    const std::optional<QString> peerId = Json::optString(data, QStringLiteral("peerId"));
    if (!peerId)
        return;
    for (qsizetype i = 0; i < m_participants.size(); ++i) {
        if (m_participants[i].id != *peerId)
            continue;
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
    if (updated.size() > maxChatMessages)
        updated.remove(0, updated.size() - maxChatMessages);
    publish(m_chatMessages, updated);
}

struct SfuRoomManager::PageRecording {
    std::optional<QByteArray> audio;
    std::optional<QByteArray> thumbnail;
    std::optional<qint64> durationSec;
    std::optional<qint64> sampleRate;
    std::optional<QString> wavPath; // written on the worker when no film runs
    std::optional<RecordingOutcome> kept; // not saved, kept as its part where it was written
    bool soundHasGaps = false;
    // The sound its pieces left on disk, never read whole: where it is (for
    // a film; without one it is wavPath already) and how long.
    QString streamedPath;
    QString streamedEncodedPath;
    qint64 streamedFrames = 0;
    int streamedRate = 0;
    // A film's sound that could not go into its folder (why), and lies at
    // streamedPath still.
    QString soundApartFolder;
    QString soundApartCause;
};

void SfuRoomManager::setRecordingWavData(std::optional<QByteArray> wav)
{
    std::optional<QByteArray> replaced = std::exchange(m_recordingWavData, std::move(wav));
    emit changed();
    LargeBuffer::releaseOn(AvBackground::pool(), std::move(replaced));
}

qint64 SfuRoomManager::recordingElapsedSeconds() const
{
    return m_recordingClock.isValid() ? m_recordingClock.elapsed() / 1000 : 0;
}

void SfuRoomManager::forgetPendingRecording()
{
    ++m_recordingGeneration;
    if (m_recordingPending)
        publish(m_recordingPending, false);
}

void SfuRoomManager::handleRecordingStarted(const QJsonObject &data)
{
    if (!m_isRecording) {
        // A new recording: what an earlier one still delivers is not taken for it,
        // and until it is saved a post has nothing to post.
        ++m_recordingGeneration;
        m_pageAskedToStop = false;
        m_pageHandedOver = false;
        m_pageGone = {};
        m_end = {};
        // An earlier recording's sound that never got its hand-over is kept
        // as it was written.
        if (RecordingSession *earlier = std::exchange(m_soundSession, nullptr)) {
            const QString base = wavBase(m_mode);
            earlier->finish([base](const PageSoundWriter::Result &written) {
                if (written.notOwn)
                    return; // what is at its name is not the recording's
                if (!written.encodedPath.isEmpty())
                    QFile::remove(written.encodedPath);
                // Synced before it takes its name, as any recording's last step: a
                // crash right after leaves it whole, not an empty name.
                if (written.frames > 0)
                    RecordingCommit::claim(written.path, AtomicFile::numberedNames(base + QStringLiteral(".wav")));
                else
                    QFile::remove(written.path);
            });
            earlier->deleteLater();
        }
        m_recordingClock.start();
        m_recordingStartedAtMs = QDateTime::currentMSecsSinceEpoch();
        m_filmFolder.clear();
        m_lateFilmFolder.clear();
        publish(m_recordingPending, true);
        publish(m_isRecording, true);
    }
    if (!m_roomPanel)
        return;
    if (!m_callRecorder) {
        Log::line(kComponent, QStringLiteral("Screen capture failed to start from JS trigger"));
        return;
    }
    if (m_callRecorder->isRecording())
        return;
    // The room's Record is the page's own: the page records from its press,
    // which it stamps, and the film's time begins there, as a call's begins
    // at its press, however late the page's word of it came.
    const double pressedAtMs = data.value(QStringLiteral("startedAt")).toDouble();
    const qint64 beganAtMs = std::isfinite(pressedAtMs) && pressedAtMs > 0 && pressedAtMs < 1e15 ? qint64(pressedAtMs) : 0;
    const std::optional<QString> video = m_callRecorder->start(m_roomPanel, beganAtMs);
    if (video && m_callRecorder->filmStartedAtMs() > 0)
        m_recordingStartedAtMs = m_callRecorder->filmStartedAtMs();
    if (!video) {
        Log::line(kComponent, QStringLiteral("Screen capture failed to start from JS trigger"));
    } else {
        Log::line(kComponent, QStringLiteral("Screen capture started from JS trigger → ") + *video);
        // The film's sound goes beside it as it comes, encoded on the way.
        if (!m_soundSession)
            m_filmFolder = QFileInfo(*video).absolutePath();
        else { // the sound began first and stays in rooms/: the film says which is its own
            m_lateFilmFolder = QFileInfo(*video).absolutePath();
            RoomSoundMark::write(m_lateFilmFolder, m_soundSession->path());
        }
    }
}

void SfuRoomManager::handleRecordingSound(const QJsonObject &data)
{
    // Only the running recording's: pieces after its hand-over belong to none.
    if (!m_isRecording || m_pageHandedOver)
        return;
    std::optional<RecordingSession::Piece> piece = RecordingSession::pieceOf(data);
    if (!piece)
        return;
    if (!m_soundSession || m_soundGeneration != m_recordingGeneration) {
        if (m_soundSession)
            m_soundSession->deleteLater();
        m_soundGeneration = m_recordingGeneration;
        const bool filming = !m_filmFolder.isEmpty() && m_callRecorder && m_callRecorder->isRecording();
        // A film's sound is written in its folder and encoded as it comes,
        // placed by the page's stamp against the film's start (the page's
        // press); a room without a film keeps its sound in the rooms folder.
        m_soundSession = filming ? new RecordingSession(AtomicFile::partName(m_filmFolder + QStringLiteral("/audio.wav")),
                                                        m_recordingStartedAtMs, m_recordingClock,
                                                        m_timing.soundAheadMs, this)
                                 : new RecordingSession(AtomicFile::partName(wavBase(m_mode) + QStringLiteral(".wav")), 0,
                                                        m_recordingClock, m_timing.soundAheadMs, this);
        const quint64 generation = m_recordingGeneration;
        m_soundSession->onFailed = [this, generation](const RecordingSession::Failure &failure) {
            soundWriteFailed(generation, failure);
        };
    }
    m_soundSession->takePiece(std::move(*piece));
}

void SfuRoomManager::soundWriteFailed(quint64 generation, const RecordingSession::Failure &failure)
{
    Log::line(kComponent, QStringLiteral("the room's sound could not be written: ") + failure.error);
    // Once stopped, a piece the page still hands over may fail too: the
    // recording is finished with what reached the disk, and says so.
    const bool running = m_isRecording && !m_pageAskedToStop && !m_pageHandedOver;
    if (generation != m_recordingGeneration
        || (!running && (!m_recordingPending || m_end.isCut())))
        return;
    // Nothing is recorded that cannot be kept: the page stops now, and what
    // reached the disk is kept.
    m_end.writeFailed(failure);
    setPostOutcome(cutOutcome());
    if (running && jsStopRecording)
        jsStopRecording();
}

void SfuRoomManager::completeFromStream(const QJsonObject &data)
{
    RecordingSession *session = std::exchange(m_soundSession, nullptr);
    if (!session)
        return;
    if (!m_recordingPending)
        publish(m_recordingPending, true);
    m_pageHandedOver = true;
    const quint64 generation = m_recordingGeneration;
    const bool filming = m_callRecorder && m_callRecorder->isRecording();
    const QString base = wavBase(m_mode);
    const QString lateFilmFolder = m_lateFilmFolder;
    QPointer<SfuRoomManager> self(this);
    session->finish([self, data, generation, filming, base, lateFilmFolder](const PageSoundWriter::Result &written) {
        // A page that went ends its recording where the sound it handed over
        // does, now that all of it is written.
        if (self && generation == self->m_recordingGeneration && written.error.isEmpty()
            && self->m_end.soundWritten(written.writtenMs())) {
            if (RecordingEnd::isSaying(self->m_pageGone))
                self->m_pageGone = self->m_end.saving();
            if (RecordingEnd::isSaying(self->m_post))
                self->setPostOutcome(self->m_end.saving());
        }
        AvBackground::pool()->start([self, data, generation, filming, base, lateFilmFolder, written] {
            PageRecording page;
            if (const std::optional<QString> text = Json::optString(data, QStringLiteral("thumbnail"));
                text && !text->isEmpty())
                page.thumbnail = decodeBase64(*text);
            page.durationSec = Json::optInteger(data, QStringLiteral("durationSec"));
            page.sampleRate = Json::optInteger(data, QStringLiteral("sampleRate"));
            // A sound that began before its film lies in rooms/: it goes into
            // the film's folder first, as a film's sound written there lies,
            // copied when rooms/ is on another file system, so that the join,
            // or the next start's, finds it beside the film.
            PageSoundWriter::Result sound = written;
            if (RecordingSession::isOwn(written) && filming && !lateFilmFolder.isEmpty()) {
                QString why;
                if (const std::optional<PageSoundWriter::Result> moved = RecordingSession::moveWritten(
                        written, AtomicFile::partName(lateFilmFolder + QStringLiteral("/audio.wav")), &why)) {
                    sound = *moved;
                    // The mark named the sound in rooms/, which is there no more.
                    QFile::remove(lateFilmFolder + QLatin1Char('/') + QLatin1String(RoomSoundMark::fileName));
                } else if (QFileInfo(written.path).isFile()) {
                    // The film's disk took no copy of it: it stays in rooms/
                    // under its hidden name, which the film's mark names, the
                    // film is finished silent, and the next start with room
                    // joins them (the join encodes it anew).
                    Log::line(kComponent, QStringLiteral("the sound could not go beside the film: ") + why);
                    if (!written.encodedPath.isEmpty())
                        QFile::remove(written.encodedPath);
                    sound.encodedPath.clear();
                    page.soundApartFolder = lateFilmFolder;
                    page.soundApartCause = why;
                    RecordingRecovery::oweJoin(RecordingRecovery::notesFolder(Paths::applicationSupport()),
                                               lateFilmFolder);
                }
            }
            const RecordingSession::Taken taken = RecordingSession::take(
                sound, PageWav::mutedSpans(data.value(QStringLiteral("mutes")).toVariant()), filming,
                [&base](const QString &path) {
                    // The file written as it came becomes the recording.
                    RecordingSession::Kept kept;
                    const RecordingCommit::Result claimed =
                        RecordingCommit::claim(path, AtomicFile::numberedNames(base + QStringLiteral(".wav")));
                    kept.path = claimed.path;
                    if (!claimed.keptPart.isEmpty())
                        kept.kept = RecordingCommit::keptOutcome(claimed);
                    return kept;
                });
            if (taken.own) {
                page.streamedFrames = sound.frames;
                page.streamedRate = sound.rate;
                page.soundHasGaps = taken.gaps;
                page.streamedPath = taken.sound.path;
                page.streamedEncodedPath = taken.sound.encodedPath;
                page.wavPath = taken.kept.path;
                page.kept = taken.kept.kept;
            }
            onMainThread([self, generation, filming, page = std::move(page)]() mutable {
                if (self)
                    self->recordingDecoded(generation, filming, page);
            });
        });
    });
}

void SfuRoomManager::handleRecordingComplete(const QJsonObject &data, const PageTexts &texts)
{
    if (m_soundSession && m_soundGeneration == m_recordingGeneration && m_soundSession->hasPieces()
        && !data.contains(QStringLiteral("audio")) && !texts.contains(QStringLiteral("data/audio"))) {
        completeFromStream(data);
        return;
    }
    // Sound handed over whole makes what came in pieces redundant.
    if (RecordingSession *pieces = std::exchange(m_soundSession, nullptr))
        pieces->discard();
    // A long room's audio is hundreds of megabytes of Base64: it is decoded
    // (and, without a film, written) on a worker, never on the GUI thread.
    if (!m_recordingPending)
        publish(m_recordingPending, true);
    m_pageHandedOver = true;
    const quint64 generation = m_recordingGeneration;
    const bool filming = m_callRecorder && m_callRecorder->isRecording();
    const SfuRoomMode mode = m_mode;
    QPointer<SfuRoomManager> self(this);
    AvBackground::pool()->start([self, data, texts, generation, filming, mode] {
        PageRecording page;
        // A long text comes as the page's raw bytes, taken here alone, so its
        // memory can go back in slices.
        if (std::optional<QByteArray> bytes = texts.take(QStringLiteral("data/audio"))) {
            page.audio = decodeBase64(std::move(*bytes));
        } else if (std::optional<QString> text = Json::optString(data, QStringLiteral("audio"))) {
            page.audio = decodeBase64(*text);
            LargeBuffer::release(*text);
        }
        if (std::optional<QByteArray> bytes = texts.take(QStringLiteral("data/thumbnail")); bytes && !bytes->isEmpty())
            page.thumbnail = decodeBase64(std::move(*bytes));
        else if (const std::optional<QString> text = Json::optString(data, QStringLiteral("thumbnail"));
                 text && !text->isEmpty())
            page.thumbnail = decodeBase64(*text);
        page.durationSec = Json::optInteger(data, QStringLiteral("durationSec"));
        page.sampleRate = Json::optInteger(data, QStringLiteral("sampleRate"));
        if (page.audio)
            page.soundHasGaps =
                PageWav::hasGaps(*page.audio, PageWav::mutedSpans(data.value(QStringLiteral("mutes")).toVariant()));
        if (!filming && page.audio && PageWav::hasSamples(*page.audio))
            page.wavPath = writeWav(*page.audio, mode);
        onMainThread([self, generation, filming, page = std::move(page)]() mutable {
            if (self)
                self->recordingDecoded(generation, filming, page);
            // Of a recording forgotten meanwhile, this is the last copy.
            LargeBuffer::releaseOn(AvBackground::pool(), std::move(page.audio));
        });
    });
}

void SfuRoomManager::recordingDecoded(quint64 generation, bool filming, const PageRecording &page)
{
    const bool current = generation == m_recordingGeneration;
    // What cut the recording short, if anything did (an earlier recording's is not this one's).
    const RecordingEnd end = current ? m_end : RecordingEnd();
    const bool film = !m_filmFolder.isEmpty();
    // A page whose audio starved hands over a WAV of its header alone: no sound.
    const bool streamed = page.streamedFrames > 0;
    const bool withSound = streamed || (page.audio && PageWav::hasSamples(*page.audio));
    if (current) {
        if (streamed)
            Log::line(kComponent, QStringLiteral("sound written as it came: ") + QString::number(page.streamedFrames)
                                      + QStringLiteral(" frames"));
        if (page.audio) {
            setRecordingWavData(withSound ? page.audio : std::nullopt);
            Log::line(kComponent, QStringLiteral("received WAV from JS: ") + QString::number(page.audio->size())
                                      + QStringLiteral(" bytes"));
        }
        if (page.thumbnail)
            publish(m_recordingThumbnail, page.thumbnail);
        if (page.durationSec)
            publish(m_recordingDurationSec, *page.durationSec);
        if (page.sampleRate)
            publish(m_recordingSampleRate, *page.sampleRate);
        publish(m_isRecording, false);
    }
    const SfuRoomMode mode = m_mode;
    QPointer<SfuRoomManager> self(this);
    // The page's audio, held once for the film's finishing: the lambdas that
    // go to the film's worker and back copy only the holder, and whoever is
    // done with the audio takes it out, so no copy of hundreds of megabytes
    // is left to be freed on the GUI thread.
    const auto held = std::make_shared<std::optional<QByteArray>>(withSound ? page.audio : std::nullopt);
    // Without a film the page's audio is the recording; a film that could not
    // be finished falls back to it too.
    const QString streamedPath = page.streamedPath;
    const QString filmFolder = m_filmFolder;
    // A write that stopped the recording before any of it was kept is why
    // there is nothing: that is what is said.
    const RecordingOutcome nothingKept =
        end.byWrite() ? end.cut(0, film) : RecordingOutcome::of(RecordingOutcome::Kind::noFrames);
    const auto keepAudio = [self, generation, held, mode, streamedPath, filmFolder, nothingKept,
                            end](const RecordingOutcome &note) {
        std::optional<QByteArray> audio = std::exchange(*held, std::nullopt);
        if (!audio && !streamedPath.isEmpty()) {
            // The sound written as it came, where the film's finishing left
            // it, becomes the audio recording.
            AvBackground::pool()->start([self, generation, mode, note, streamedPath, filmFolder, end] {
                const QStringList names = AtomicFile::numberedNames(wavBase(mode) + QStringLiteral(".wav"));
                const RecordingCommit::Result claimed = RecordingCommit::claim(streamedPath, names);
                std::optional<QString> path = claimed.path;
                if (!path && !filmFolder.isEmpty())
                    path = AtomicFile::claim(filmFolder + QStringLiteral("/audio.wav"), names);
                // A sound that could not take its name stays where it is, for
                // the next start. A write that stopped the recording is said
                // first, with what it kept, as a call's film does.
                const RecordingOutcome said = end.stoppedByWrite(
                    path                          ? note
                    : !claimed.keptPart.isEmpty() ? RecordingCommit::keptOutcome(claimed)
                                                  : RecordingOutcome::of(RecordingOutcome::Kind::noFrames));
                onMainThread([self, generation, path, said] {
                    if (self)
                        self->recordingSaved(generation, path, said);
                });
            });
            return;
        }
        if (!audio) {
            // No film and no sound: nothing was recorded, and an earlier
            // recording is not posted in its place (an empty film never is).
            Log::line(kComponent, QStringLiteral("recording failed: no film and no audio"));
            self->recordingSaved(generation, std::nullopt, nothingKept);
            return;
        }
        AvBackground::pool()->start([self, generation, audio = std::move(*audio), mode, note]() mutable {
            const std::optional<QString> path = writeWav(audio, mode);
            LargeBuffer::release(audio);
            onMainThread([self, generation, path, note] {
                if (self)
                    self->recordingSaved(generation, path, note);
            });
        });
    };
    if (!filming || !m_callRecorder || !m_callRecorder->isRecording()) {
        if (!filming) {
            if (withSound || page.audio) {
                // Without sound, nothing to keep, and an earlier recording is not posted in its place.
                if (!withSound)
                    Log::line(kComponent, QStringLiteral("recording failed: the page's audio held no sound"));
                recordingSaved(generation, page.wavPath,
                               end.soundAlone(withSound, {page.wavPath, 0, page.kept}, film, page.soundHasGaps,
                                              RecordingOutcome::of(RecordingOutcome::Kind::notSaved)));
            } else if (current && m_recordingPending) {
                publish(m_recordingPending, false); // nothing arrived; what was saved before stays
            }
        } else {
            Log::line(kComponent, QStringLiteral("mux failed; falling back to WAV-only path"));
            keepAudio(RecordingOutcome::of(RecordingOutcome::Kind::filmFailed));
        }
        return;
    }
    // The page's recording ended where its sound ends (or, without sound, as
    // long after its start as it says): the panel filmed while the page
    // handed the recording over is left out of the film.
    // A page that went with its recording took the pieces it still held
    // with it: the pictures end with the sound that came, as a stopped
    // recording's do, not at the page's end with a silent tail.
    qint64 pictureEndMs = -1;
    if (streamed)
        pictureEndMs = page.streamedRate > 0 ? page.streamedFrames * 1000 / page.streamedRate : -1;
    else if (withSound)
        pictureEndMs = PageWav::durationMs(*page.audio).value_or(-1);
    else if (page.durationSec && *page.durationSec > 0)
        // Held to what milliseconds can count; the recorder holds it to the film.
        pictureEndMs = std::min(*page.durationSec, std::numeric_limits<qint64>::max() / 1000) * 1000;
    const bool gaps = page.soundHasGaps;
    // A sound that lies apart from its film is not given to it: the film is
    // saved silent, and the outcome says where the sound is.
    const std::optional<RecordingOutcome> apart =
        page.soundApartFolder.isEmpty()
            ? std::nullopt
            : std::optional(end.soundApart(streamedPath, pictureEndMs, page.soundApartFolder, page.soundApartCause));
    // A write that stopped the recording is what is said, whatever the film
    // could still take: a refused file, a full disk, a folder that took no more.
    const bool notOwn = end.refused();
    using SoundLeft = SfuRoomRecorder::SoundLeft;
    SfuRoomRecorder::SoundFileCompletion filmDone = [self, keepAudio, held, generation, withSound, film, gaps, end,
                                                     notOwn, apart](std::optional<QString> videoPath,
                                                                    std::optional<QByteArray> thumb, SoundLeft sound,
                                                                    std::optional<QString> filmFailure) {
        onMainThread([self, keepAudio, held, generation, withSound, film, gaps, end, notOwn, apart, videoPath, thumb,
                      sound, filmFailure] {
            if (!self) {
                LargeBuffer::releaseOn(AvBackground::pool(), std::exchange(*held, std::nullopt));
                return;
            }
            if (notOwn) {
                // What it filmed until the refusal is no recording: neither
                // offered for posting nor listed.
                LargeBuffer::releaseOn(AvBackground::pool(), std::exchange(*held, std::nullopt));
                if (videoPath)
                    CallRecorder::dropFilm(*videoPath);
                self->recordingSaved(generation, std::nullopt, end.filmSaved(RecordingOutcome(), film, gaps));
                return;
            }
            if (videoPath) {
                Log::line(kComponent, QStringLiteral("mux complete: ") + *videoPath);
                LargeBuffer::releaseOn(AvBackground::pool(), std::exchange(*held, std::nullopt));
                using Kind = RecordingOutcome::Kind;
                const Kind left = !withSound                     ? Kind::silentFilm
                                  : sound == SoundLeft::unreadable ? Kind::soundUnreadable
                                  : sound == SoundLeft::beside     ? Kind::soundBeside
                                                                   : Kind::saved;
                self->recordingSaved(generation, videoPath,
                                     apart ? *apart : end.filmSaved(RecordingOutcome::of(left), film, gaps));
            } else if (filmFailure) {
                // What it filmed could not be finished: its pictures and the
                // sound written for them stay together, cut off, and the next
                // start joins them as one recording, as a call's are.
                Log::line(kComponent, QStringLiteral("the film could not be finished; kept for the next start: ")
                                          + *filmFailure);
                LargeBuffer::releaseOn(AvBackground::pool(), std::exchange(*held, std::nullopt));
                self->recordingSaved(generation, std::nullopt,
                                     end.filmSaved(RecordingEnd::filmNotFinished(*filmFailure), film, gaps));
            } else {
                Log::line(kComponent, QStringLiteral("mux failed; falling back to WAV-only path"));
                const bool blank = self->m_callRecorder && !self->m_callRecorder->showedAnything();
                keepAudio(RecordingOutcome::of(blank ? RecordingOutcome::Kind::soundOnly : RecordingOutcome::Kind::filmFailed));
            }
            if (generation == self->m_recordingGeneration && !self->m_recordingThumbnail && thumb)
                self->publish(self->m_recordingThumbnail, thumb);
        });
    };
    if (streamed && apart)
        m_callRecorder->stopWithSoundFile(QString(), QString(), pictureEndMs, std::move(filmDone));
    else if (streamed)
        m_callRecorder->stopWithSoundFile(page.streamedPath, page.streamedEncodedPath, pictureEndMs, std::move(filmDone));
    else
        m_callRecorder->stopAt(*held, pictureEndMs,
                               [filmDone = std::move(filmDone)](std::optional<QString> videoPath,
                                                                std::optional<QByteArray> thumb, bool soundUnreadable) {
                                   filmDone(std::move(videoPath), std::move(thumb),
                                            soundUnreadable ? SoundLeft::unreadable : SoundLeft::inFilm, std::nullopt);
                               });
}

void SfuRoomManager::recordingSaved(quint64 generation, const std::optional<QString> &path, const RecordingOutcome &note)
{
    if (generation != m_recordingGeneration)
        return;
    m_savedSoundApart = path && note.kind == RecordingOutcome::Kind::soundBeside ? note.soundPath : QString();
    publish(m_savedRecordingPath, path);
    // What was kept is as long as the sound that reached the disk (the film
    // ends with it), not as long as the page recorded: the post box says so,
    // beside the note that gives the same time.
    if (path && m_end.isCut()) {
        const qint64 keptSec = std::max<qint64>(0, m_end.keptMs()) / 1000;
        publish(m_recordingDurationSec, keptSec);
        if (jsRecordingLength)
            jsRecordingLength(keptSec);
    }
    // The note is in before the recording counts as done: whoever waits for
    // that reads it.
    if (note.kind != RecordingOutcome::Kind::none) {
        // A page loaded again says what became of the recording its
        // predecessor took with it.
        if (m_pageGone.kind != RecordingOutcome::Kind::none)
            m_pageGone = note;
        setPostOutcome(note);
        // A recording saved whole has no note: the page's line is left as it is.
        if (!RecordingOutcomeText::roomNote(note).isEmpty())
            postProgress(note);
    }
    publish(m_recordingPending, false);
}

void SfuRoomManager::handleDiscardRecording()
{
    forgetPendingRecording();
    setRecordingWavData(std::nullopt);
    publish(m_recordingThumbnail, {});
    publish(m_savedRecordingPath, {});
    publish(m_recordingDurationSec, qint64(0));
    publish(m_post, RecordingOutcome());
}
