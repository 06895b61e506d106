#include "FloopfishImage.h"

#include "Paths.h"

#include <QFileInfo>
#include <QImageReader>

namespace {
// Drawn sizes reach 200 pixels in a frame; a vector picture is rendered sharper.
constexpr int kRenderSide = 512;
} // namespace

QImage FloopfishImage::load()
{
    const QString dir = Paths::resources() + QStringLiteral("/images/");
    const QString png = dir + QStringLiteral("floopfish.png");
    if (QFileInfo::exists(png)) {
        QImage image(png);
        if (!image.isNull())
            return image;
    }
    QImageReader svg(dir + QStringLiteral("floopfish.svg"));
    svg.setScaledSize(QSize(kRenderSide, kRenderSide));
    return svg.read();
}

QString FloopfishImage::fallbackGlyph() { return QString::fromUtf8("\xF0\x9F\x90\x9F"); }
