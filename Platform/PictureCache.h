#pragma once
#include <QCache>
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

    static PictureCache &shared();
    explicit PictureCache(QObject *parent = nullptr);
    ~PictureCache() override;

    // The decoded picture for a key, or a null image while none is held.
    QImage picture(const QString &key) const;
    // Whether the last load of the key ended without a picture.
    bool hasFailed(const QString &key) const { return m_failed.contains(key); }
    bool isLoading(const QString &key) const { return m_pending.contains(key); }

    // Starts the download of an http or https address unless it is held, already
    // on its way, or failed earlier in this run (one download per address per run). Returns its key (the
    // address), or an empty string for an address that is never fetched.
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
    QCoro::Task<> download(QUrl url, QString key);
    void store(const QString &key, const QImage &image);

    QCache<QString, QImage> m_images;
    QSet<QString> m_pending;
    QSet<QString> m_failed;
    QThreadPool m_decoders;
    int m_downloads = 0;
};
