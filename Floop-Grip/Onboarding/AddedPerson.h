#pragma once
#include <QSet>
#include <QString>
#include <optional>

// Someone the user added to their circle during onboarding. Identified by `id`.
struct AddedPerson {
    QString id;
    QString name;
    QString username;
    QString avatarURL;
    QSet<QString> relationships;
    std::optional<QString> company;

    // The first word of the name, else "@" and the user name.
    QString chipName() const;
};
