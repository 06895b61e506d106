#include "FilmStills.h"

#include "ReelMovieCropper.h"

#include <QDateTime>
#include <QFileInfo>

namespace {
// Decoded no larger than this before the picture is cut to its size.
const QSize decodeBound(720, 1280);

QImage covering(const QImage &image, const QSize &size)
{
    const QImage filled = image.scaled(size, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    return filled.copy((filled.width() - size.width()) / 2, (filled.height() - size.height()) / 2, size.width(),
                       size.height());
}
} // namespace

FilmStills &FilmStills::shared()
{
    static FilmStills stills;
    return stills;
}

FilmStills::FilmStills(QObject *parent) : QObject(parent)
{
    // A film's picture is a decoder's work: one at a time, beside the GUI.
    m_decoders.setMaxThreadCount(1);
    m_images.setMaxCost(256);
}

FilmStills::~FilmStills()
{
    m_decoders.clear();
    m_decoders.waitForDone();
}

bool FilmStills::isFilm(const QString &path)
{
    static const QStringList films{QStringLiteral("mp4"), QStringLiteral("mov"), QStringLiteral("m4v"),
                                   QStringLiteral("mkv"), QStringLiteral("webm")};
    return films.contains(QFileInfo(path).suffix().toLower());
}

QString FilmStills::load(const QString &path, const QSize &size)
{
    const QFileInfo file(path);
    const QString key = path + QLatin1Char('|') + QString::number(size.width()) + QLatin1Char('x')
                      + QString::number(size.height()) + QLatin1Char('|')
                      + QString::number(file.lastModified().toMSecsSinceEpoch()) + QLatin1Char('|')
                      + QString::number(file.size());
    if (m_images.contains(key) || m_pending.contains(key) || m_failed.contains(key) || size.isEmpty())
        return key;
    m_pending.insert(key);
    // The pool is waited for before this object goes, so it is there for the
    // worker; a posted result whose receiver went is dropped with it.
    m_decoders.start([this, path, size, key] {
        const QImage first = ReelMovieCropper::firstFrame(path, decodeBound);
        const QImage picture = first.isNull() ? QImage() : covering(first, size);
        QMetaObject::invokeMethod(
            this,
            [this, key, picture] {
                m_pending.remove(key);
                if (picture.isNull())
                    m_failed.insert(key);
                else
                    m_images.insert(key, new QImage(picture));
                emit finished(key, !picture.isNull());
            },
            Qt::QueuedConnection);
    });
    return key;
}

QImage FilmStills::picture(const QString &key) const
{
    const QImage *image = m_images.object(key);
    return image ? *image : QImage();
}
