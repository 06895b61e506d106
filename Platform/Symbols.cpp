/*
 * Turns symbol names into icons, from an SVG file when one exists and otherwise from a drawn
 * circle, and remembers each result for the life of the process.
 */
#include "Symbols.h"

#include "Paths.h"

#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QPainter>
#include <QPixmap>

QString Symbols::path(const QString &name)
{
    // Keeps the name inside the symbols folder. Only a leading dot is refused, so "mic.fill"
    // passes.
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.startsWith(QLatin1Char('.')))
        return {};
    const QString file = Paths::resources() + QStringLiteral("/symbols/") + name + QStringLiteral(".svg");
    return QFileInfo::exists(file) ? file : QString();
}

QIcon Symbols::icon(const QString &name)
{
    static QMutex mutex;
    static QHash<QString, QIcon> cache;
    QMutexLocker lock(&mutex);
    if (const auto it = cache.constFind(name); it != cache.cend())
        return *it;
    QIcon icon;
    const QString file = path(name);
    if (!file.isEmpty()) {
        icon = QIcon(file);
    } else {
        // A 20-pixel circle with a 6-pixel margin on each side fills the 32-pixel square.
        QPixmap pm(32, 32);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor(170, 170, 170), 2));
        p.drawEllipse(QRectF(6, 6, 20, 20));
        // Painting must end before the pixmap is handed to the icon.
        p.end();
        icon = QIcon(pm);
    }
    // Placeholders are cached too, so a file added later shows up only after a restart.
    cache.insert(name, icon);
    return icon;
}
