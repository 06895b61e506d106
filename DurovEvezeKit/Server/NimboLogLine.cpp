/*
 * Turns raw agent server log lines into display entries with an icon, a time, a tag and a summary.
 * parse() hands each line and its position to classify(), which cuts out the parts and looks them
 * up in a fixed rule table. Lines without the [NIMBO] marker, a tag or a fitting rule drop out.
 */
#include "NimboLogLine.h"

#include "NimboEmoji.h"
#include "Text.h"

namespace {
struct Rule {
    const char *tag;
    // Case-sensitive text to find anywhere in the summary, on top of the exact tag match.
    const char *condition; // nullptr: none
    QString icon;
};

// The first fitting row wins, so an EXEC summary holding both "Dispatching" and "done:" takes the
// earlier icon.
const QList<Rule> &rules()
{
    static const QList<Rule> table = {
        {"FOUND", nullptr, QStringLiteral("\U0001F4E5")},
        {"KEYWORD", "DETECTED", NimboEmoji::agent()},
        {"EXEC", "Dispatching", QStringLiteral("\u26A1")},
        {"EXEC", "done:", QStringLiteral("\u2705")},
        {"WATCH", "transcript ready", QStringLiteral("\U0001F4DD")},
        {"QUEUE", nullptr, QStringLiteral("\u23F3")},
        {"CHAT", nullptr, QStringLiteral("\U0001F4AC")},
        {"WEBHOOK", "Received push", QStringLiteral("\U0001F4E1")},
        {"ERROR", nullptr, QStringLiteral("\u274C")},
        {"INIT", "STARTING", QStringLiteral("\U0001F7E2")},
        {"INIT", "Polling", QStringLiteral("\U0001F7E2")},
        {"POLL", "NEW", QStringLiteral("\U0001F50D")},
    };
    return table;
}
} // namespace

std::optional<NimboLogLine> NimboLogLine::classify(const QString &raw, qsizetype index)
{
    const QString line = Text::trimSpacesAndTabs(raw);
    if (line.isEmpty())
        return std::nullopt;

    QString time;
    const qsizetype close = line.indexOf(QLatin1Char(']'));
    if (close >= 1) { // a line opening with "]" has no stamp text: empty time
        const QString stamp = line.mid(1, close - 1);
        // Eight characters after the T cover hours to seconds: "[...T10:20:30.000Z]" gives
        // "10:20:30".
        const qsizetype t = stamp.indexOf(QLatin1Char('T'));
        if (t >= 0)
            time = stamp.mid(t + 1, 8);
    }

    static const QString marker = QStringLiteral("[NIMBO]");
    const qsizetype m = line.indexOf(marker);
    if (m < 0)
        return std::nullopt;
    // The tag is sought after the marker, so the stamp's brackets cannot be taken for it: " [EXEC]
    // done: x" gives EXEC and "done: x".
    const QString rest = line.mid(m + marker.size());

    QString tag;
    QString summary;
    const qsizetype open = rest.indexOf(QLatin1Char('['));
    if (open >= 0) {
        const qsizetype end = rest.indexOf(QLatin1Char(']'), open + 1);
        if (end >= 0) {
            tag = rest.mid(open + 1, end - open - 1);
            summary = Text::trimSpacesAndTabs(rest.mid(end + 1));
        }
    }
    if (tag.isEmpty())
        return std::nullopt;

    for (const Rule &rule : rules()) {
        if (tag != QLatin1String(rule.tag))
            continue;
        if (rule.condition && !summary.contains(QLatin1String(rule.condition)))
            continue;
        NimboLogLine out;
        // The position keeps ids distinct within one parse() call even for repeated lines, e.g.
        // "3-10:20:30-EXEC".
        out.id = QString::number(index) + QLatin1Char('-') + time + QLatin1Char('-') + tag;
        out.icon = rule.icon;
        out.summary = summary;
        out.time = time;
        out.tag = tag;
        return out;
    }
    return std::nullopt;
}

QList<NimboLogLine> NimboLogLine::parse(const QStringList &lines)
{
    QList<NimboLogLine> out;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (auto l = classify(lines.at(i), i))
            out.append(*l);
    }
    return out;
}
