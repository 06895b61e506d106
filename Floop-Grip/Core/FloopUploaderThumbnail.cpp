// The placeholder thumbnail, in a file of its own: drawing text needs Qt Gui,
// which a process that only posts (no GUI) then never loads.
#include "FloopUploader.h"

#include <QBuffer>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

std::optional<QByteArray> FloopUploader::createThumbnail()
{
    // Text needs the GUI application's font database.
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return std::nullopt;
    QImage canvas(videoWidth, videoHeight, QImage::Format_RGB32);
    if (canvas.isNull())
        return std::nullopt;
    canvas.fill(Qt::black);
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    // The colour emoji font first, so the glyph is not taken in black and white
    // from a text font that also has it.
    font.setFamilies({QStringLiteral("Noto Color Emoji"), font.family()});
    font.setPixelSize(250); // one pixel per point of the 1080x1920 canvas
    const QString glyph = QString::fromUtf8("\xF0\x9F\x94\x8A"); // U+1F50A speaker with three sound waves
    const QFontMetricsF metrics(font, &canvas);
    const qreal width = metrics.horizontalAdvance(glyph);
    const qreal height = metrics.height();
    {
        QPainter painter(&canvas);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(QRectF((videoWidth - width) / 2, (videoHeight - height) / 2, width, height),
                         Qt::AlignCenter, glyph);
    }
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    if (!buffer.open(QIODevice::WriteOnly) || !canvas.save(&buffer, "JPG", 90) || jpeg.isEmpty())
        return std::nullopt;
    return jpeg;
}
