#pragma once
#include <QList>
#include <QString>
#include <optional>

// How a one-to-one call is recorded: the two film modes capture the call panel
// and join the page's audio to it; the two audio modes keep what the page records.
enum class RecordingMode {
    guestVideo,
    audioOverThumbnail,
    fullAV,
    audioOnly,
};

namespace RecordingModes {
// The label shown in the mode picker, also the mode's stored text.
QString rawValue(RecordingMode mode);
// Exactly one of the four labels (case-sensitive); anything else gives none.
std::optional<RecordingMode> fromRawValue(const QString &text);
QList<RecordingMode> allCases();
// The modes that film the call panel.
bool capturesWindow(RecordingMode mode);
} // namespace RecordingModes
