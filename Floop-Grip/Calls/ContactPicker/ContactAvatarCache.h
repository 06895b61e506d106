#pragma once
#include <QHash>
#include <QImage>
#include <QObject>
#include <QSet>
#include <QUrl>
#include <optional>

// Avatar pictures of the contact picker, loaded once per address for the whole
// run and kept ready for drawing: without colour, contrast raised by a tenth,
// scaled down to a small square. Only http and https addresses are fetched.
// Main thread only.
class ContactAvatarCache : public QObject {
    Q_OBJECT
public:
    static ContactAvatarCache &instance();

    // The picture when it has loaded.
    std::optional<QImage> image(const QUrl &url) const;
    // Starts loading unless the address is loaded, loading or has failed.
    void request(const QUrl &url);
    // Forgets everything (for tests).
    void clear();

    // Saturation 0 and contrast 1.1 around the middle grey.
    static QImage toneDown(const QImage &source);

signals:
    void loaded(const QUrl &url);

private:
    ContactAvatarCache() = default;
    void finish(const QUrl &url, const QByteArray &body, bool ok, quint64 epoch);

    QHash<QUrl, QImage> m_images;
    QSet<QUrl> m_pending;
    QSet<QUrl> m_failed;
    quint64 m_epoch = 0;
};
