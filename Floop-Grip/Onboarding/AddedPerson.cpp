/*
 * Gives the short name that stands for an added person on a chip.
 */
#include "AddedPerson.h"

#include <QStringList>

QString AddedPerson::chipName() const
{
    if (name.isEmpty())
        return QStringLiteral("@") + username;
    const QStringList words = name.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // A name of spaces alone has no words and is returned unchanged.
    return words.isEmpty() ? name : words.first();
}
