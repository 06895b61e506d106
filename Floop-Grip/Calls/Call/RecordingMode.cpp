/*
 * Converts recording modes to their label text and back, and tells which modes film. The texts
 * stand only in the switch; the reverse lookup runs the mode list through it, so a mode left out
 * of that list could not be read back.
 */
#include "RecordingMode.h"

namespace RecordingModes {

QString rawValue(RecordingMode mode)
{
    switch (mode) {
    case RecordingMode::guestVideo:
        return QStringLiteral("Guest Video + Audio");
    case RecordingMode::audioOverThumbnail:
        return QStringLiteral("Audio over Thumbnail");
    case RecordingMode::fullAV:
        return QStringLiteral("Full A/V (Video Podcast)");
    case RecordingMode::audioOnly:
        return QStringLiteral("Audio Only");
    }
    // Reached only by a value outside the enumerators; the result is a null string.
    return {};
}

std::optional<RecordingMode> fromRawValue(const QString &text)
{
    for (RecordingMode mode : allCases())
        if (rawValue(mode) == text)
            return mode;
    return std::nullopt;
}

QList<RecordingMode> allCases()
{
    return {RecordingMode::guestVideo, RecordingMode::audioOverThumbnail, RecordingMode::fullAV,
            RecordingMode::audioOnly};
}

bool capturesWindow(RecordingMode mode)
{
    return mode == RecordingMode::guestVideo || mode == RecordingMode::fullAV;
}

} // namespace RecordingModes
