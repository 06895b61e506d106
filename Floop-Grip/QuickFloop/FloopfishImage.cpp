#include "FloopfishImage.h"

#include "Paths.h"

QImage FloopfishImage::load()
{
    const QString dir = Paths::resources();
    for (const QString &name : {QStringLiteral("/images/floopfish.png"), QStringLiteral("/floopfish.png")}) {
        QImage image(dir + name);
        if (!image.isNull())
            return image;
    }
    return {};
}

QString FloopfishImage::fallbackGlyph() { return QString::fromUtf8("\xF0\x9F\x90\x9F"); }
