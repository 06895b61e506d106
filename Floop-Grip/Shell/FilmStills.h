#pragma once
#include <QCache>
#include <QImage>
#include <QObject>
#include <QSet>
#include <QSize>
#include <QString>
#include <QThreadPool>

// Pictures for films that have none of their own beside them (a recording
// recovered at start, say): the film's first picture, decoded off the GUI
// thread, scaled to cover the size asked for, centred, and kept for the run.
// Nothing is written beside the film. Views ask for a key and show
// picture(key) when it is held, else wait for finished(key).
class FilmStills : public QObject {
    Q_OBJECT
public:
    static FilmStills &shared();
    explicit FilmStills(QObject *parent = nullptr);
    ~FilmStills() override;

    // Whether the file's name is a film's (a sound has no picture to take).
    static bool isFilm(const QString &path);

    // Starts taking the picture of the film at `path` (device pixels), unless
    // it is held, on its way, or the film had none. Returns its key, which
    // changes when the file does.
    QString load(const QString &path, const QSize &size);
    QImage picture(const QString &key) const;
    bool isLoading(const QString &key) const { return m_pending.contains(key); }

signals:
    void finished(const QString &key, bool ok);

private:
    QCache<QString, QImage> m_images;
    QSet<QString> m_pending;
    QSet<QString> m_failed;
    QThreadPool m_decoders;
};
