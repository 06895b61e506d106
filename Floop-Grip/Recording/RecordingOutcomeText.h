#pragma once
#include "RecordingOutcome.h"

#include <QList>
#include <QString>

// The one table that words a recording's outcome: as the call panel's status
// (sentence case) and as the room page's note (capitals). Where the two say
// one end differently, both are here, side by side.
class RecordingOutcomeText {
public:
    static QString callStatus(const RecordingOutcome &outcome);
    static QString roomNote(const RecordingOutcome &outcome);

    // "mm:ss" of a time into a recording; minutes are not wrapped.
    static QString clock(qint64 ms);
    // "<MB>MB" of a byte count, one decimal.
    static QString megabytes(qint64 bytes);
    // `path` as the user knows it: under the home folder as "~/...".
    static QString shownFolder(const QString &path);

    // One outcome of every shape the table words (each kind with each page
    // end, film or sound alone, stopped by a write or not), with fixed
    // figures, for checking the words against what users are told.
    static QList<RecordingOutcome> everyShape();
};
