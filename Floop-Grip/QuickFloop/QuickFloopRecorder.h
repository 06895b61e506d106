#pragma once
#include <QAudioFormat>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class QThread;
class ReelCaptureSource;
class ReelMovieWriter;

// The quick camera reel's recorder: its own capture session (a camera source
// living on a session thread), a mirrored movie of each recording written in
// the temporary folder on a writer thread, the 9:16 cut and the first-frame
// thumbnail. Published state changes on the main thread, each change followed by
// `changed()`.
class QuickFloopRecorder : public QObject {
    Q_OBJECT
public:
    using FinishCallback = std::function<void(std::optional<QString> url)>;

    // With no source given the real camera and microphone are used.
    explicit QuickFloopRecorder(QObject *parent = nullptr);
    explicit QuickFloopRecorder(ReelCaptureSource *source, QObject *parent = nullptr);
    ~QuickFloopRecorder() override;

    bool isRunning() const { return m_isRunning; }
    bool isRecording() const { return m_isRecording; }
    // The capture session the preview shows (lives on the session thread).
    ReelCaptureSource *session() const { return m_session; }
    std::optional<QString> recordingURL() const { return m_recordingURL; }

    void startPreview();
    void stopPreview();
    void startRecording();
    void stopRecording(FinishCallback onFinish);
    // Calls `completion` with true only when the 9:16 MP4 was written; on the
    // export thread, except when the input has no picture (then at once).
    void cropTo9x16(const QString &inputURL, const QString &outputURL, std::function<void(bool)> completion);
    // The movie's first picture as JPEG; none on any failure. Blocks.
    static std::optional<QByteArray> thumbnail(const QString &movieURL);

    // The movie writer reports here (through the main thread) when a recording ended.
    void fileOutputDidFinishRecording(const QString &url, const QString &error);

signals:
    void changed();

private:
    void configure(); // on the session thread
    void setIsRunning(bool running);
    void setIsRecording(bool recording);
    void forwardFrame(const QImage &frame, qint64 timestampUs);                            // any thread
    void forwardAudio(const QByteArray &pcm, const QAudioFormat &format, qint64 timestampUs); // any thread

    bool m_isRunning = false;
    bool m_isRecording = false;
    ReelCaptureSource *m_session = nullptr;
    QThread *m_sessionThread = nullptr;
    QThread *m_writerThread = nullptr;
    QObject *m_writerContext = nullptr; // lives on the writer thread; work is queued to it
    std::atomic<bool> m_configured{false};
    std::atomic<bool> m_sessionRunning{false};
    std::optional<QString> m_recordingURL;
    FinishCallback m_onFinish;

    QMutex m_writerLock; // guards m_activeWriter between the main and capture threads
    std::shared_ptr<ReelMovieWriter> m_activeWriter;
};
