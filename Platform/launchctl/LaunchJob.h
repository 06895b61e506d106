#pragma once
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <optional>

// The part of a launch-agent property list this tool acts on; other keys are ignored.
struct LaunchJob {
    QString label;
    QStringList programArguments;
    QMap<QString, QString> environmentVariables;
    QString workingDirectory;
    bool runAtLoad = false;

    // KeepAlive: absent or false never restarts; true always does; a dictionary
    // restarts when one of its conditions holds.
    bool keepAliveAlways = false;
    std::optional<bool> successfulExit;
    std::optional<bool> crashed;

    int throttleInterval = 10; // seconds between two starts
    QString standardOutPath;
    QString standardErrorPath;

    static std::optional<LaunchJob> fromPropertyList(const QVariant &plist, QString *error = nullptr);
    static std::optional<LaunchJob> fromFile(const QString &path, QString *error = nullptr);

    // Labels name files of their own, so they must be plain names.
    static bool isValidLabel(const QString &label);
    // Line breaks and other control characters have no place in a path we record or pass on.
    static bool hasControlCharacters(const QString &text);
    // Whether a job that ended with this wait status is started again.
    bool shouldRestart(int waitStatus) const;
    // Whether loading starts the job at once.
    bool startsAtLoad() const { return runAtLoad || keepAliveAlways; }
};
