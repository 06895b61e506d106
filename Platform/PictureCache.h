#pragma once
#include <QCache>
#include <QDeadlineTimer>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QSet>
#include <QSize>
#include <QString>
#include <QThreadPool>
#include <QUrl>

#include <QCoro/QCoroTask>

// Decoded pictures shared by every view of the process: a web picture is
// downloaded once per address per run however many views show it, and every
// picture (web or local file) is decoded off the GUI thread. Views ask for a
// key, show picture(key) when it is held, and otherwise wait for finished(key).
class PictureCache : public QObject {
    Q_OBJECT
public:
    // Decoded web pictures are kept no larger than this on their long side.
    static constexpr int maxWebSide = 512;
    static constexpr int fetchTimeoutMs = 30000;
    // Pictures are small; a bigger body is not one.
    static constexpr qsizetype maxPictureBytes = 8 * 1024 * 1024;

    // A web picture that failed (a 5xx, a dropped connection...) is fetched
    // again when asked for after a wait that doubles with each failure.
    struct Timing {
        int firstRetryMs = 30 * 1000;
        int maxRetryMs = 15 * 60 * 1000;
    };

    static PictureCache &shared();
    explicit PictureCache(QObject *parent = nullptr);
    explicit PictureCache(Timing timing, QObject *parent = nullptr);
    ~PictureCache() override;

    // The decoded picture for a key, or a null image while none is held.
    QImage picture(const QString &key) const;
    // Whether the last load of the key ended without a picture.
    bool hasFailed(const QString &key) const { return m_failed.contains(key); }
    bool isLoading(const QString &key) const { return m_pending.contains(key); }

    // Starts the download of an http or https address unless it is held, already
    // on its way, or failed less than its retry wait ago (one download per
    // address per run while it works). Returns its key (the address), or an
    // empty string for an address that is never fetched.
    QString fetch(const QString &address);
    // Starts decoding a local picture file scaled to cover `size` (device pixels)
    // and centred, unless that is held or on its way. Returns its key.
    QString load(const QString &path, const QSize &size);
    static QString fileKey(const QString &path, const QSize &size);

    // Downloads started since this cache was made.
    int downloadCount() const { return m_downloads; }

signals:
    // A load of `key` ended; picture(key) holds the result when `ok`.
    void finished(const QString &key, bool ok);

private:
    struct Failure {
        int count = 0;
        QDeadlineTimer retry; // Forever for a local file: its key changes with the file
    };
    QCoro::Task<> download(QUrl url, QString key);
    void store(const QString &key, const QImage &image);
    void fail(const QString &key, bool web);

    Timing m_timing;
    QCache<QString, QImage> m_images;
    QSet<QString> m_pending;
    QHash<QString, Failure> m_failed;
    QThreadPool m_decoders;
    int m_downloads = 0;
};
