#pragma once
#include <QHashFunctions>
#include <QString>
#include <optional>

// A group room with video, or a voice-only room.
enum class SfuRoomMode { video, voice };

inline QString sfuRoomModeRawValue(SfuRoomMode mode)
{
    return mode == SfuRoomMode::voice ? QStringLiteral("voice") : QStringLiteral("video");
}

// Exactly "video" or "voice"; any other text gives none.
inline std::optional<SfuRoomMode> sfuRoomModeFromRawValue(const QString &raw)
{
    if (raw == QLatin1String("video"))
        return SfuRoomMode::video;
    if (raw == QLatin1String("voice"))
        return SfuRoomMode::voice;
    return std::nullopt;
}

inline size_t qHash(SfuRoomMode mode, size_t seed = 0)
{
    return qHash(sfuRoomModeRawValue(mode), seed);
}
