#pragma once
#include <QList>
#include <QSet>
#include <QString>

// One way the user can know a friend. The table order is the display order.
struct Relationship {
    QString id;
    QString label;
    QString icon; // one emoji
    bool needsOrg = false;

    static const QList<Relationship> &all();
    // Whether a selection asks for an organisation (coworker or investor).
    static bool needsOrganisation(const QSet<QString> &ids);
    // The icons of the selected ids, in table order.
    static QString icons(const QSet<QString> &ids);
    // The selected ids in table order, so requests go out in a fixed order.
    static QStringList ordered(const QSet<QString> &ids);
};
