#pragma once
#include <QList>
#include <QString>
#include <optional>

// English speech to text of a recorded audio file, with the time of every word.
// The file is decoded and brought to 16 kHz mono before recognition. Blocking and
// CPU heavy: run it off the GUI thread. Each call uses its own decoders (one per
// usable CPU, each on a thread of its own), so calls on different threads do not
// share state.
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

    // Without a folder: the packaged en-us model. `decoders` caps how many
    // decoders share the pieces of a recording; 0 means one per usable CPU.
    explicit SpeechRecognizer(const QString &modelDir = QString(), int decoders = 0);

    // Whether the model's files are there.
    bool isAvailable() const;
    // The best transcription, or none with *error set.
    std::optional<Result> recognizeFile(const QString &path, QString *error) const;
    // The audio of a file as 16 kHz mono 16-bit samples; empty with *error set.
    static std::vector<qint16> decodeTo16kMono(const QString &path, QString *error);

    static QString defaultModelDir();

private:
    QString m_modelDir;
    int m_decoders = 0;
};
