#pragma once
#include "PageTexts.h"
#include "RecordingOutcome.h"
#include "RecordingEnd.h"
#include "RecordingSession.h"
#include "SfuChatMessage.h"
#include "SfuParticipant.h"
#include "SfuRoomMode.h"
#include "SfuRoomRecorder.h"
#include "SfuRoomState.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>

class CameraManager;
class FloopUploader;
class QTimer;

// The program's model of the one group room that runs in the room page: its
// state, links, roster, chat, clock and the recording the page hands over, plus
// the hooks through which the program reaches the page's controls. One instance
// for the whole run. Every write of published state is followed by `changed()`.
class SfuRoomManager : public QObject {
    Q_OBJECT
public:
    struct Timing {
        int clockIntervalMs = 1000;            // one tick adds a second to roomDuration
        int resetDelayMs = 3000;               // end -> idle without a recording
        int resetDelayWithRecordingMs = 30000; // end -> idle while the page's audio is held
        int postWatchIntervalMs = 500;         // polling of the uploader during a post
        qint64 soundAheadMs = 10000;           // how far ahead of the time recorded sound may be laid
    };
    static constexpr int maxChatMessages = 200;
    static constexpr int defaultSampleRate = 48000;
    // What the page's post line says when a film's recording kept less than a
    // film with its sound.
    static const QString filmShowedNothingNote;
    static const QString filmFailedNote;
    static const QString silentFilmNote;
    static const QString soundUnreadableNote; // the page's sound was no WAV: kept beside the silent film
    static const QString nothingRecordedNote;
    // ...and when, without a film, the page's audio held no sound at all.
    static const QString emptySoundNote;
    // A recording kept with its sound, where the sound lost stretches on the way.
    static const QString soundGapsNote;
    // A recording stopped because a file it was to write was refused for
    // what was there (a link, a FIFO, a folder not the one made).
    static const QString notOwnNote;
    // How the page's document went: loaded again, or its renderer ended (by
    // itself, or by the program for not answering when told to stop its
    // camera and microphone).
    enum class PageEnd { reloaded, crashed, unanswered };
    // A recording the page held when it went: the film kept silent, or
    // nothing kept (no film ran).
    static QString pageGoneFilmNote(PageEnd end);
    static QString pageGoneLostNote(PageEnd end);
    // A recording kept with the sound the page handed over until it went,
    // `atMs` into the recording; one stopped because its sound could not be
    // written, kept until then.
    static QString soundEndsNote(PageEnd end, qint64 atMs);
    static QString diskFullNote(qint64 atMs);
    // Any other write error stopped the recording: the folder and why.
    static QString writeFailedNote(const QString &folder, const QString &why, qint64 atMs);
    static RecordingOutcome::PageEnd ended(PageEnd end);

    // `recorder` films the room panel while the page records; by default the
    // program's window recorder.
    explicit SfuRoomManager(std::unique_ptr<SfuRoomRecorder> recorder = nullptr, QObject *parent = nullptr);
    SfuRoomManager(Timing timing, std::unique_ptr<SfuRoomRecorder> recorder, QObject *parent = nullptr);
    ~SfuRoomManager() override;

    // Published state.
    SfuRoomState state() const { return m_state; }
    SfuRoomMode mode() const { return m_mode; }
    std::optional<QString> roomID() const { return m_roomID; }
    QList<SfuParticipant> participants() const { return m_participants; }
    qint64 audienceCount() const { return m_audienceCount; }
    std::optional<QString> participantLink() const { return m_participantLink; }
    std::optional<QString> audienceLink() const { return m_audienceLink; }
    bool isRecording() const { return m_isRecording; }
    bool isMuted() const { return m_isMuted; }
    void setIsMuted(bool muted);
    bool isCameraOff() const { return m_isCameraOff; }
    void setIsCameraOff(bool off);
    QList<SfuChatMessage> chatMessages() const { return m_chatMessages; }
    double roomDuration() const { return m_roomDuration; }
    std::optional<QByteArray> recordingWavData() const { return m_recordingWavData; }
    std::optional<QByteArray> recordingThumbnail() const { return m_recordingThumbnail; }
    qint64 recordingDurationSec() const { return m_recordingDurationSec; }
    qint64 recordingSampleRate() const { return m_recordingSampleRate; }
    std::optional<QString> savedRecordingPath() const { return m_savedRecordingPath; }
    bool isPosting() const { return m_isPosting; }
    // A recording has started and its result (the saved file) is not in yet:
    // it is being recorded, handed over, decoded, filmed or written.
    bool isRecordingPending() const { return m_recordingPending; }
    // Seconds since the page reported the last recording's start.
    qint64 recordingElapsedSeconds() const;
    std::optional<QString> postedFloopURL() const { return m_postedFloopURL; }
    // What became of the recording or its post, and the page's words for it.
    RecordingOutcome postOutcome() const { return m_post; }
    QString postStatus() const;

    // The open room panel (the room window presenter sets it; held weakly).
    QWidget *roomPanel() const { return m_roomPanel; }
    void setRoomPanel(QWidget *panel) { m_roomPanel = panel; }
    SfuRoomRecorder *callRecorder() const { return m_callRecorder.get(); }

    // Set by the room window presenter before each room.
    QString hostUsername;
    QString hostAvatarURL;

    // Owner hooks, called by the page's events.
    std::function<void(const QString &privacy)> onPostRequested;
    std::function<void(const QString &url)> onOpenURLRequested;

    // Page hooks, filled by the page bridge after each finished page load.
    std::function<void()> jsToggleMute;
    std::function<void()> jsToggleCamera;
    std::function<void()> jsStartRecording;
    std::function<void()> jsStopRecording;
    std::function<void()> jsLeave;
    // A post's progress or end, with how bad it is (the line's colour).
    std::function<void(const QString &, RecordingOutcome::Severity)> jsPostProgress;
    std::function<void(const QString &)> jsPostDone;
    // The length the post box gives the saved recording, in seconds, when it
    // is not what the page recorded (the disk filled up first).
    std::function<void(qint64 seconds)> jsRecordingLength;

    // roomDuration as minutes and seconds ("%02d:%02d").
    QString formattedDuration() const;

    void joinRoom(const QString &id, SfuRoomMode mode);
    // A new room with a fresh lower-case UUID, or the given existing room.
    void createRoom(SfuRoomMode mode, const std::optional<QString> &existingID = std::nullopt);
    void endRoom();
    void toggleMute();
    void toggleCamera();
    // Turned down while the page has stopped.
    void startRecording();
    void stopRecording();

    // The room page's document went (`end` says how) while it may have held a
    // recording: a recording running, or stopped and not handed over yet,
    // stops now, its film saved silent, and the note says so in the failure
    // colour. Nothing more happens when no recording is under way. An ended
    // renderer leaves the page stopped (see pageStopped()) until the page
    // begins to load again.
    void pageGone(PageEnd end);
    // The page's renderer ended and the page has not begun to load again: no
    // recording starts until it has.
    bool pageStopped() const { return m_pageStopped; }
    // The note of the last recording a page took with it ("" when none since
    // the last recording or room began): a page loaded again shows it.
    QString pageGoneNote() const;
    RecordingOutcome pageGoneOutcome() const { return m_pageGone; }

    // One message of the room page: its event name and data, and the message's
    // long strings lifted out of it, by their path in the body ("data/audio").
    void handleSfuEvent(const QString &event, const QJsonObject &data, const PageTexts &texts = PageTexts());

    // Stages the saved recording as a portrait MP4 and posts it through the
    // shared uploader, reporting to the page as it goes.
    void postAsFloop(const QString &password, const QString &username, CameraManager *cameraManager,
                     FloopUploader *uploader, const QString &privacy);

    // "<name>.<web host>" or the bare web host, as used in the room links.
    static QString linkHost(const QString &hostUsername);

signals:
    void changed();

private:
    void handleRoster(const QJsonObject &data);
    void handlePeerState(const QJsonObject &data);
    void handleChat(const QJsonObject &data);
    void handleRecordingStarted(const QJsonObject &data);
    void handleRecordingComplete(const QJsonObject &data, const PageTexts &texts);
    // A piece of the running recording's sound: to disk as it comes.
    void handleRecordingSound(const QJsonObject &data);
    void soundWriteFailed(quint64 generation, const RecordingSession::Failure &failure);
    // The recording takes what the page's pieces left on disk (`data`: what
    // "recordingComplete" said besides, if it came).
    void completeFromStream(const QJsonObject &data);
    void handleDiscardRecording();

    std::optional<QString> writeWavToDisk(const QByteArray &data);
    // writeWavToDisk for any thread: the mode is given, the console line is written here.
    static std::optional<QString> writeWav(const QByteArray &data, SfuRoomMode mode);
    // "<rooms folder>/room_<mode>_<stamp>", the name a room's sound takes with ".wav".
    static QString wavBase(SfuRoomMode mode);
    // The result of a recording's hand-over, back on the GUI thread.
    struct PageRecording;
    void recordingDecoded(quint64 generation, bool filming, const PageRecording &page);
    // The saved file of the recording (none: it could not be saved).
    // `note`, when given, tells the page what was kept (or that nothing was).
    void recordingSaved(quint64 generation, const std::optional<QString> &path,
                        const RecordingOutcome &note = RecordingOutcome());
    void forgetPendingRecording();
    // Keeps `wav` as the recording; the one it replaces is given back on the
    // media pool (hundreds of megabytes freed here would hold up the GUI thread).
    void setRecordingWavData(std::optional<QByteArray> wav);
    void watchForPostCompletion(FloopUploader *uploader, quint64 postId);
    void startDurationTimer();
    void delayedReset(quint64 room);
    void setPostOutcome(const RecordingOutcome &outcome);
    // Tells the page a post's progress or end.
    void postProgress(const RecordingOutcome &outcome);
    void setIsPosting(bool posting);
    void callHook(const std::function<void()> &hook) const;
    void callHook(const std::function<void(const QString &)> &hook, const QString &text) const;

    template <typename T> void publish(T &member, const T &value)
    {
        member = value;
        emit changed();
    }

    Timing m_timing;
    SfuRoomState m_state = SfuRoomState::idle;
    SfuRoomMode m_mode = SfuRoomMode::video;
    std::optional<QString> m_roomID;
    QList<SfuParticipant> m_participants;
    qint64 m_audienceCount = 0;
    std::optional<QString> m_participantLink;
    std::optional<QString> m_audienceLink;
    bool m_isRecording = false;
    bool m_isMuted = false;
    bool m_isCameraOff = false;
    QList<SfuChatMessage> m_chatMessages;
    double m_roomDuration = 0;
    std::optional<QByteArray> m_recordingWavData;
    std::optional<QByteArray> m_recordingThumbnail;
    qint64 m_recordingDurationSec = 0;
    qint64 m_recordingSampleRate = defaultSampleRate;
    std::optional<QString> m_savedRecordingPath;
    // Where the saved film's own sound lies apart from it (rooms/, for want
    // of room beside it); empty when it lies beside it or in it.
    QString m_savedSoundApart;
    bool m_isPosting = false;
    std::optional<QString> m_postingRecordingPath; // the recording the running post stages
    quint64 m_postsAsked = 0;
    quint64 m_postsHandedOver = 0;
    std::map<quint64, std::function<void()>> m_stagedPosts; // staged, waiting for an earlier post's turn
    void handOverInOrder(quint64 ticket, std::function<void()> handOver);
    std::optional<QString> m_postedFloopURL;
    RecordingOutcome m_post;
    bool m_recordingPending = false;
    // Bumped whenever a recording is forgotten, so a late result is not taken for a newer one.
    quint64 m_recordingGeneration = 0;
    // Bumped by every createRoom: a delayed reset clears only the room that queued it.
    quint64 m_roomGeneration = 0;
    // The page was asked to stop its recording and has not started another since.
    bool m_pageAskedToStop = false;
    QElapsedTimer m_recordingClock;
    RecordingOutcome m_pageGone;
    // The running recording's sound as the page hands it over, for the
    // recording of m_soundGeneration.
    class RecordingSession *m_soundSession = nullptr;
    quint64 m_soundGeneration = 0;
    // The running film's folder, where its sound is written as it comes
    // (empty when no film runs), and when the recording began (wall clock).
    QString m_filmFolder;
    // The folder of a film that began after its sound: the sound, written in
    // rooms/, joins it there at the Stop.
    QString m_lateFilmFolder;
    qint64 m_recordingStartedAtMs = 0;
    // Where the current recording ends early (the page went, a write
    // failed), and how much of it was kept.
    RecordingEnd m_end;
    // The current recording's cut as the page is told it.
    RecordingOutcome cutOutcome() const;
    bool m_pageStopped = false;
    // The page handed the current recording over (its "recordingComplete" came).
    bool m_pageHandedOver = false;
    QPointer<QWidget> m_roomPanel;
    std::unique_ptr<SfuRoomRecorder> m_callRecorder;
    QTimer *m_durationTimer = nullptr;
};
