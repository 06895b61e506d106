/*
 * Supplies the fallback date as midnight UTC, whatever the local zone.
 */
#include "RecentRecording.h"

QDateTime RecentRecording::distantPast()
{
    return QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC);
}
