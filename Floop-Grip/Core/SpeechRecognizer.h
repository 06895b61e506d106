#pragma once
#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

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

private:
    QString m_modelDir;
    int m_decoders = 0;
    QString m_transcriber;
    Timing m_timing;
};
