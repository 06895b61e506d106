/*
 * Reads a recording's transcript on demand; a missing, unopenable or wrongly encoded file gives
 * none.
 */
#include "Recording.h"

#include "Text.h"

#include <QFile>

std::optional<QString> Recording::transcript() const
{
    if (!transcriptURL)
        return std::nullopt;
    QFile file(transcriptURL->toLocalFile());
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return Text::decodeUtf8Strict(file.readAll());
}
