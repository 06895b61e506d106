/*
 * Holds the fixed table of relationships and answers questions about a set of selected ids by
 * walking that table. Walking the table and not the set gives a stable order, which QSet does not
 * have, and ids missing from the table are ignored.
 */
#include "Relationship.h"

const QList<Relationship> &Relationship::all()
{
    // Built once on the first call. RelationshipSheet pairs its rows with these entries by index.
    static const QList<Relationship> table{
        {QStringLiteral("close_friend"), QStringLiteral("Close Friend"), QStringLiteral("\u2764\uFE0F"), false},
        {QStringLiteral("ride_or_die"), QStringLiteral("Ride or Die"), QString::fromUtf8("\xF0\x9F\x94\xA5"), false},
        {QStringLiteral("significant_other"), QStringLiteral("Significant Other"), QString::fromUtf8("\xF0\x9F\x92\x95"),
         false},
        {QStringLiteral("coworker"), QStringLiteral("Coworker"), QString::fromUtf8("\xF0\x9F\x92\xBC"), true},
        {QStringLiteral("investor"), QStringLiteral("Investor"), QString::fromUtf8("\xF0\x9F\x93\x88"), true},
    };
    return table;
}

bool Relationship::needsOrganisation(const QSet<QString> &ids)
{
    for (const Relationship &r : all())
        if (r.needsOrg && ids.contains(r.id))
            return true;
    return false;
}

QString Relationship::icons(const QSet<QString> &ids)
{
    QString out;
    for (const Relationship &r : all())
        if (ids.contains(r.id))
            out += r.icon;
    return out;
}

// A set of "investor" and "close_friend" comes out as close_friend, investor.
QStringList Relationship::ordered(const QSet<QString> &ids)
{
    QStringList out;
    for (const Relationship &r : all())
        if (ids.contains(r.id))
            out << r.id;
    return out;
}
