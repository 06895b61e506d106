#pragma once
#include "PageWav.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QVariant>
#include <functional>
#include <memory>
#include <optional>

// The sound of one recording as its page hands it over, a piece at a time
// while it records: each piece goes to disk at its place as it comes, so
// neither the page nor the program holds the recording's sound, a recording
// has no length limit, and what came survives the page's crash, a full disk
// or the program's own end. The file is a 16-bit mono PCM WAV whose header is
// rewritten after every piece, so at any time it is the sound up to the last
// piece (a kill between a piece's samples and its header leaves whole frames
// past the header's size; whoever recovers it takes them). The writing runs
// off the GUI thread, in order; what became of it is told on the GUI thread.
class PageSoundWriter : public QObject {
    Q_OBJECT

public:
    // The sound of a film starts where the film's time began: `filmStartedAtMs`
    // (wall clock) places the page's first sample, silence before it, and the
    // sound is also encoded as it comes (see Result::encodedPath). 0: the file
    // starts with the page's first sample.
    explicit PageSoundWriter(QString path, qint64 filmStartedAtMs = 0, QObject *parent = nullptr);
    // `recordingClock` runs from the recording's start (by default from now):
    // no piece is laid past the time it has run plus `aheadMs` (a page hands
    // its sound over after it was made; one that lays it far ahead would
    // make a file of silence).
    static constexpr qint64 defaultAheadMs = 10000;
    PageSoundWriter(QString path, qint64 filmStartedAtMs, QElapsedTimer recordingClock,
                    qint64 aheadMs = defaultAheadMs, QObject *parent = nullptr);
    ~PageSoundWriter() override;

    // Where the page's sound went.
    struct Result {
        QString path;
        int rate = 0;
        // Frames on disk, silence laid before the page's sound included.
        qint64 frames = 0;
        // Of them, the silence laid before the page's first sample.
        qint64 leadFrames = 0;
        // Pieces that came; a piece that could not be written stops the rest.
        int pieces = 0;
        QString error; // why a piece could not be written (none of it after is)
        // The file (or its folder) was refused for what was there: nothing
        // was written, and what is at `path` is not the recording's.
        bool notOwn = false;
        // The same sound already encoded as AAC (ADTS), when every frame of it
        // was; else empty.
        QString encodedPath;
        // With it, the stretches of zeros in the sound (PageWav::gapSeconds or
        // longer), found as it was encoded: the sound need not be read again.
        std::optional<PageWav::Dropouts> dropouts;
        qint64 writtenMs() const { return rate > 0 ? frames * 1000 / rate : 0; }
    };

    // A piece: `at` frames into the page's recording, `rate` frames a second,
    // `data` 16-bit little-endian mono samples in Base64 (a string, or the raw
    // Base64 bytes). `startedAtMs`: the page's wall-clock time of its
    // recording's first sample. False for a piece that is no piece (nothing
    // else is changed); a piece that cannot be written is said through onFailed.
    bool append(qint64 at, int rate, std::optional<qint64> startedAtMs, QVariant data);
    // The page found `frames` of sound missing at its recording's frame `at`,
    // before sound it already handed over: silence goes in there, in order
    // with the pieces, and the sound after it moves on (only the last seconds
    // can: see the writer). False for no hole. Fewer than no frames at 0: that
    // many of the first frames came from before the page's start and go.
    bool insertSilence(qint64 at, qint64 frames);
    // Once every piece taken so far is on disk: what the file holds. The file
    // stays open for no more pieces.
    void finish(std::function<void(Result)> done);

    bool hasPieces() const { return m_pieces > 0; }
    bool failed() const { return !m_error.isEmpty(); }
    // The failure was a file of the recording refused for what was there
    // (a link, a FIFO, a folder that is not the one made).
    bool refused() const { return m_notOwn; }
    // On the GUI thread, as pieces are written.
    qint64 writtenMs() const { return m_rate > 0 ? m_frames * 1000 / m_rate : 0; }
    QString path() const { return m_path; }

    // The first piece that could not be written (a full disk, the folder
    // gone): nothing after it is written.
    std::function<void(const QString &error)> onFailed;

    // The silence laid before the page's first sample in a film that began
    // `filmStartedAtMs`, for a page that began `pageStartedAtMs` (none: from
    // the film's start). A page that says it began before the film, or too
    // long after it to be true, is laid from the film's start.
    static qint64 leadFrames(qint64 filmStartedAtMs, std::optional<qint64> pageStartedAtMs, int rate);
    // How the sound is encoded as it comes, ready to be copied into a film.
    static constexpr int encodedRate = 48000;
    static constexpr int encodedChannels = 2;
    static constexpr long long encodedBitRate = 192000;
    // Where the encoded sound of the sound file `soundPath` goes: its ".wav"
    // made ".aac" (".audio.wav.part" -> ".audio.aac.part").
    static QString encodedPathFor(const QString &soundPath);
    // Whether a write error's text (as onFailed and Result::error give it)
    // says the disk is full (no space left, or the user's quota used up).
    static bool isDiskFull(const QString &error);
    // The 44-byte header of a 16-bit mono PCM WAV holding `frames` frames (WavHeader's).
    static QByteArray wavHeader(int rate, qint64 frames);

private:
    struct Job;
    struct State;
    void enqueue(Job job);
    void written(qint64 frames, int rate, const QString &error, bool notOwn);

    QString m_path;
    std::shared_ptr<State> m_state;
    int m_pieces = 0;
    int m_rate = 0;
    qint64 m_frames = 0;
    QString m_error;
    bool m_notOwn = false;
    bool m_finishing = false;
    QElapsedTimer m_clock;
};
