#pragma once
#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>
#include <cstddef>
#include <utility>
#include <vector>

// English speech to text of a recorded audio file, with the time of every word.
// The file is decoded and brought to 16 kHz mono before recognition. Recognition
// runs in the transcriber, a helper process of the program's own: it loads the
// model once and shares the work out to copies of itself, which a program with
// threads of its own must not make. Blocking: run it off the GUI thread. Calls
// on different threads do not share state.
class SpeechRecognizer {
public:
    struct Segment {
        QString text;
        double timestamp = 0; // seconds from the start of the audio
        double duration = 0;
    };
    struct Result {
        QString transcript;
        QList<Segment> segments;
    };
    static constexpr int sampleRate = 16000;
    // How long the transcriber may take: a base plus a share per megabyte of
    // the recording (16 kHz mono 16-bit is 31 s a megabyte).
    struct Timing {
        qint64 baseMs = 120000;
        qint64 perMegabyteMs = 60000;
    };

    // Without a folder: the packaged en-us model. `decoders` caps how many
    // worker processes share the pieces of a recording; 0 means one per usable
    // CPU.
    explicit SpeechRecognizer(const QString &modelDir = QString(), int decoders = 0);

    // Whether the model's files are there.
    bool isAvailable() const;
    // The best transcription, or none with *error set, from the transcriber
    // (Paths::transcriberTool() unless set below).
    std::optional<Result> recognizeFile(const QString &path, QString *error) const;
    // The same in this process: what the transcriber runs. It forks its
    // workers, so it is only for a process that runs no other thread when it
    // is called.
    std::optional<Result> recognizeHere(const QString &path, QString *error) const;

    void setTranscriber(const QString &program) { m_transcriber = program; }
    void setTiming(const Timing &timing) { m_timing = timing; }

    // The transcriber's answer on its standard output.
    static QByteArray toJson(const Result &result);
    static std::optional<Result> fromJson(const QByteArray &json);
    // The audio of a file as 16 kHz mono 16-bit samples; empty with *error set.
    static std::vector<qint16> decodeTo16kMono(const QString &path, QString *error);

    static QString defaultModelDir();

    // How many workers share the pieces of a recording on `usableCpus` CPUs
    // when the count is not set: one per CPU, no more than there are pieces,
    // and no more than the voiced seconds give each enough to win back the
    // search it builds first (on a 2-core machine a short recording is done
    // sooner by one worker).
    static int workersFor(int usableCpus, double voicedSeconds, size_t pieces);
    // The voiced seconds each worker needs at least. A worker's own search
    // costs about 1.2 s of CPU before it decodes (measured pinned to two cores
    // of a busy machine), and decoding about 0.33 s per voiced second: a
    // second worker takes half the decoding off the first, which wins back
    // its search only past about 7 voiced seconds on two free cores, and not
    // at all when the machine's other work leaves one. With 12 s a worker, a
    // quick floop of 10-20 s runs on one; a recording of half a minute or
    // more on two.
    static constexpr double voicedSecondsPerWorker = 12.0;
    // The stretches of 16 kHz mono samples that are decoded, each on its own:
    // cut in the middle of pauses, with the quiet around their speech left out.
    static std::vector<std::pair<size_t, size_t>> pieces(const std::vector<qint16> &samples);

private:
    QString m_modelDir;
    int m_decoders = 0;
    QString m_transcriber;
    Timing m_timing;
};
