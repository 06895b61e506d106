#pragma once
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

// One classified line of the agent server's log.
struct NimboLogLine {
    QString id;
    QString icon;
    QString summary;
    QString time;
    QString tag;

    // Keeps the recognised lines in input order; ids carry the input index.
    static QList<NimboLogLine> parse(const QStringList &lines);

private:
    static std::optional<NimboLogLine> classify(const QString &line, qsizetype index);
};
