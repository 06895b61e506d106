/*
 * Turns a property list into the settings a supervisor works from, and judges from a wait status
 * whether the job runs again. fromFile has PropertyList parse the file and passes the values to
 * fromPropertyList, which refuses a list without a usable label or program and keeps the defaults
 * for other absent keys. The KeepAlive fields set there are what shouldRestart later reads.
 */
#include "LaunchJob.h"

#include "PropertyList.h"

#include <QRegularExpression>
#include <sys/wait.h>

bool LaunchJob::isValidLabel(const QString &label)
{
    // No slash can match and the first character cannot be a dot or hyphen, so a label cannot
    // climb out of the registry folder or look like an option.
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9_][A-Za-z0-9._-]*$"));
    return re.match(label).hasMatch();
}

bool LaunchJob::hasControlCharacters(const QString &text)
{
    for (const QChar c : text) {
        // The category test adds the control characters from 0x80 to 0x9f to the ASCII ones.
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c.category() == QChar::Other_Control)
            return true;
    }
    return false;
}

std::optional<LaunchJob> LaunchJob::fromPropertyList(const QVariant &plist, QString *error)
{
    auto fail = [error](const QString &why) -> std::optional<LaunchJob> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    if (plist.typeId() != QMetaType::QVariantMap)
        return fail(QStringLiteral("the property list holds no dictionary"));
    const QVariantMap d = plist.toMap();
    LaunchJob job;
    job.label = d.value(QStringLiteral("Label")).toString();
    if (!isValidLabel(job.label))
        return fail(QStringLiteral("missing or unusable Label"));
    for (const QVariant &a : d.value(QStringLiteral("ProgramArguments")).toList())
        job.programArguments << a.toString();
    // The first entry is the program to execute, so it must not be empty; later arguments may be.
    if (job.programArguments.isEmpty() || job.programArguments.first().isEmpty())
        return fail(QStringLiteral("missing ProgramArguments"));
    const QVariantMap env = d.value(QStringLiteral("EnvironmentVariables")).toMap();
    for (auto it = env.cbegin(); it != env.cend(); ++it)
        job.environmentVariables.insert(it.key(), it.value().toString());
    job.workingDirectory = d.value(QStringLiteral("WorkingDirectory")).toString();
    job.runAtLoad = d.value(QStringLiteral("RunAtLoad")).toBool();
    const QVariant keepAlive = d.value(QStringLiteral("KeepAlive"));
    if (keepAlive.typeId() == QMetaType::Bool) {
        job.keepAliveAlways = keepAlive.toBool();
    } else if (keepAlive.typeId() == QMetaType::QVariantMap) {
        const QVariantMap k = keepAlive.toMap();
        // The type test keeps an absent condition unset, which differs from false: SuccessfulExit
        // false asks for a restart after a failure.
        if (k.value(QStringLiteral("SuccessfulExit")).typeId() == QMetaType::Bool)
            job.successfulExit = k.value(QStringLiteral("SuccessfulExit")).toBool();
        if (k.value(QStringLiteral("Crashed")).typeId() == QMetaType::Bool)
            job.crashed = k.value(QStringLiteral("Crashed")).toBool();
    }
    const QVariant throttle = d.value(QStringLiteral("ThrottleInterval"));
    // 100000 becomes 86400 and -5 becomes 0, while a value that is no integer leaves the default
    // of 10. The upper bound also keeps the supervisor's conversion to milliseconds within an int.
    if (throttle.typeId() == QMetaType::LongLong)
        job.throttleInterval = static_cast<int>(qBound(qint64(0), throttle.toLongLong(), qint64(86400)));
    job.standardOutPath = d.value(QStringLiteral("StandardOutPath")).toString();
    job.standardErrorPath = d.value(QStringLiteral("StandardErrorPath")).toString();
    return job;
}

std::optional<LaunchJob> LaunchJob::fromFile(const QString &path, QString *error)
{
    const auto plist = PropertyList::readFile(path, error);
    if (!plist)
        return std::nullopt;
    return fromPropertyList(*plist, error);
}

bool LaunchJob::shouldRestart(int waitStatus) const
{
    if (keepAliveAlways)
        return true;
    // One matching condition is enough. Exit code 1 gives succeeded = false, which matches
    // SuccessfulExit false; death by a signal matches that and Crashed true as well. Crashed false
    // matches a plain exit, whatever its code.
    const bool signalled = WIFSIGNALED(waitStatus);
    const bool succeeded = WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0;
    if (successfulExit && *successfulExit == succeeded)
        return true;
    if (crashed && *crashed == signalled)
        return true;
    return false;
}
