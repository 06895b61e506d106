/*
 * Takes a snapshot of parent links from /proc, keeps the pids whose chain of parents reaches the
 * root, then adds up their figures. Nothing is cached, so each total walks /proc again. A process
 * that exits between the two steps still counts as a process but adds no memory.
 */
#pragma once
// The memory of a process and of every process it started (the web engine's
// helpers), from /proc: RSS and PSS in MiB.
#include <QDir>
#include <QFile>
#include <QHash>
#include <QList>

namespace {

struct Memory {
    double rssMiB = 0;
    double pssMiB = 0;
};

// Returns 0 when no line starts with the name; "VmRSS:   2048 kB" gives 2048, which the caller
// turns into 2 MiB.
double kibField(const QByteArray &text, const QByteArray &name)
{
    for (const QByteArray &line : text.split('\n'))
        if (line.startsWith(name))
            return line.mid(name.size()).trimmed().split(' ').value(0).toDouble();
    return 0;
}

Memory memoryOf(qint64 pid)
{
    Memory m;
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (status.open(QIODevice::ReadOnly))
        m.rssMiB = kibField(status.readAll(), "VmRSS:") / 1024.0;
    QFile rollup(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    if (rollup.open(QIODevice::ReadOnly))
        m.pssMiB = kibField(rollup.readAll(), "Pss:") / 1024.0;
    return m;
}

QList<qint64> withDescendants(qint64 root)
{
    QHash<qint64, qint64> parentOf;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!ok || !stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        // The command name may itself hold spaces or parentheses, so fields are counted after the
        // last ')': "42 (a b) S 7" leaves "S 7", and index 1 is the parent, 7.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1)
            parentOf.insert(pid, fields.at(1).toLongLong());
    }
    QList<qint64> out{root};
    for (auto it = parentOf.cbegin(); it != parentOf.cend(); ++it)
        for (qint64 p = it.value(); p > 1; p = parentOf.value(p, 0))
            if (p == root) {
                out << it.key();
                break;
            }
    return out;
}

[[maybe_unused]] Memory totalOf(qint64 root, int *processes = nullptr)
{
    Memory total;
    const QList<qint64> pids = withDescendants(root);
    for (qint64 pid : pids) {
        const Memory m = memoryOf(pid);
        // Pages shared between processes count in full for each one here, while PSS divides them
        // among their users.
        total.rssMiB += m.rssMiB;
        total.pssMiB += m.pssMiB;
    }
    if (processes)
        *processes = int(pids.size());
    return total;
}

} // namespace
