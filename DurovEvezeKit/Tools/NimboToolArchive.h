#pragma once
#include <QCoro/QCoroTask>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <optional>

// Unpacks a downloaded tool archive (tar.gz, tar.xz or zip) with tar or unzip
// run from an argument list. Every member must stay inside the target folder:
// absolute names, ".." steps and links that lead outside are refused.
class NimboToolArchive {
public:
    enum class Kind { unknown, gzip, xz, zip };

    struct Result {
        bool ok = false;
        QString output; // the tools' output, or why the archive was refused
    };

    // By the first bytes of the file, whatever its name.
    static Kind kindOf(const QString &path);
    // The first member name that is absolute or climbs out with "..".
    static std::optional<QString> escapingEntry(const QStringList &names);
    // The first symbolic link below `root` whose target is absolute or lies outside `root`.
    static std::optional<QString> escapingLink(const QString &root);

    // Lists, checks and unpacks `archive` into the existing folder `into`; the
    // tools are looked up on the PATH of `environment`.
    static QCoro::Task<Result> extract(QString archive, QString into, QProcessEnvironment environment,
                                       int timeoutMs);
};
