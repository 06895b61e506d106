/*
 * Reads a JSON manifest, compares its version with the running one and, on request, downloads the
 * archive, unpacks it and swaps the installed app folder. checkForUpdate stores its findings in
 * members that installUpdate reads, so without a successful check first installUpdate does
 * nothing. runInstall works on its own copies of the address and hash, and its steps report errors
 * by throwing Failure, which one handler turns into published state. checkForUpdate and runInstall
 * test a QPointer after waiting, because the object may be destroyed meanwhile.
 */
#include "UpdateChecker.h"

#include "Endpoints.h"
#include "Http.h"
#include "Json.h"
#include "Log.h"
#include "Paths.h"
#include "ProcessRunner.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QPointer>
#include <QProcess>
#include <QTimer>
#include <QCoro/QCoroNetworkReply>
#include <QCoro/QCoroTimer>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {
const QString kUpdaterComponent = QStringLiteral("UpdateChecker");

QUrl manifestUrl() { return QUrl(Endpoints::current().programWeb + QStringLiteral("/version.json")); }
// The download, the image and the backup have fixed names, so leftovers of an earlier run are
// found and removed before each is written again.
QString updateImagePath() { return Paths::privateTemp() + QStringLiteral("/ZoderIdez-update.dmg"); }
QString partialDownloadPath() { return Paths::privateTemp() + QStringLiteral("/ZoderIdez-update.part"); }
QString backupPath() { return Paths::privateTemp() + QStringLiteral("/ZoderIdez-old.app"); }
// step is an unchecked index from 0 to 5; the order of the texts must match the calls in
// runInstall.
QString statusText(int step)
{
    static const char *const texts[] = {"Downloading...", "Mounting...", "Installing...",
                                        "Replacing app...", "Cleaning up...", "Relaunching..."};
    return QString::fromLatin1(texts[step]);
}

// Removes a file, a link or a whole folder; true when nothing is left.
bool removePath(const QString &path)
{
    const QFileInfo info(path);
    // exists() follows links and is false for a dangling one, so the link test is needed to have
    // such a link removed too.
    if (!info.exists() && !info.isSymLink())
        return true;
    // A link to a folder must not get here: only the link is to go, not the contents of the folder
    // it points to.
    if (info.isDir() && !info.isSymLink())
        return QDir(path).removeRecursively();
    return QFile::remove(path);
}

// Copies a file tree; links stay links and modes are kept. The first failure
// stops it with the system's reason.
bool copyTree(const QString &from, const QString &to, QString *error)
{
    const QFileInfo info(from);
    // Links are tested first because isDir() follows them; a link to a folder would otherwise be
    // copied as a full folder.
    if (info.isSymLink()) {
        const QByteArray src = QFile::encodeName(from);
        QByteArray target(4096, '\0');
        const ssize_t n = ::readlink(src.constData(), target.data(), size_t(target.size()));
        // readlink writes no terminating zero, so its count n sets the length of the target. A
        // negative n stops the condition before it is used as a size, and errno then still belongs
        // to the call that failed.
        if (n < 0 || ::symlink(QByteArray(target.constData(), int(n)).constData(), QFile::encodeName(to).constData()) != 0) {
            *error = QStringLiteral("Could not copy %1: %2").arg(info.fileName(), QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        return true;
    }
    if (info.isDir()) {
        // mkdir fails when the folder already exists, and QFile::copy below does not overwrite
        // either, so callers must clear the destination first.
        if (!QDir().mkdir(to)) {
            *error = QStringLiteral("Could not create the folder %1: %2")
                         .arg(QFileInfo(to).fileName(), QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        // Hidden and System are needed for a complete copy: without them dot files and dangling
        // links would be left out.
        const QStringList names = QDir(from).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
        for (const QString &name : names)
            if (!copyTree(from + QLatin1Char('/') + name, to + QLatin1Char('/') + name, error))
                return false;
        // The folder's mode is set after its contents are written; a read-only mode set earlier
        // would block creating the children.
        QFile::setPermissions(to, info.permissions());
        return true;
    }
    QFile src(from);
    if (!src.copy(to)) {
        *error = QStringLiteral("Could not copy %1: %2").arg(info.fileName(), src.errorString());
        return false;
    }
    QFile::setPermissions(to, info.permissions());
    return true;
}

// rename() where it can; a copy and a removal across file systems.
bool moveTree(const QString &from, const QString &to, QString *error)
{
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return true;
    // Only EXDEV, meaning two different file systems, is worth a copy. Other errors are reported
    // with the source still in place.
    if (errno != EXDEV) {
        *error = QStringLiteral("Could not move %1: %2")
                     .arg(QFileInfo(from).fileName(), QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // The source is removed only after a complete copy, and a partial copy is deleted. A failed
    // move therefore leaves the source whole, which the backup and restore steps in runInstall
    // depend on.
    if (!copyTree(from, to, error)) {
        removePath(to);
        return false;
    }
    removePath(from);
    return true;
}

enum class ArchiveKind { Unknown, TarGz, Zip };
// The leading bytes decide, not the file name, since the download is stored under one fixed name
// whatever its format. A file that is too short or cannot be opened counts as Unknown.
ArchiveKind archiveKind(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return ArchiveKind::Unknown;
    const QByteArray head = f.read(4);
    if (head.startsWith("\x1f\x8b"))
        return ArchiveKind::TarGz;
    if (head.startsWith("PK\x03\x04"))
        return ArchiveKind::Zip;
    return ArchiveKind::Unknown;
}

// Any kind other than TarGz is handed to unzip, so the caller must reject Unknown beforehand, as
// mountDMG does.
ProcessSpec extractSpec(ArchiveKind kind, const QString &archive, const QString &into, int timeoutMs)
{
    ProcessSpec spec;
    spec.timeoutMs = timeoutMs;
    if (kind == ArchiveKind::TarGz) {
        // GNU tar drops absolute names and refuses members that climb out with "..".
        spec.program = QStringLiteral("tar");
        spec.arguments = {QStringLiteral("-xzf"), archive, QStringLiteral("-C"), into,
                          QStringLiteral("--no-same-owner")};
    } else {
        spec.program = QStringLiteral("unzip");
        // -o overwrites without asking; a prompt would leave the process waiting for an answer
        // until the timeout.
        spec.arguments = {QStringLiteral("-q"), QStringLiteral("-o"), archive, QStringLiteral("-d"), into};
    }
    return spec;
}

// mkdtemp replaces the X characters in the buffer and creates the folder, readable by this user
// only. Each extraction thus gets a new, empty folder, and an empty result means it could not be
// created.
QString makeMountPoint()
{
    QByteArray templ = QFile::encodeName(Paths::privateTemp() + QStringLiteral("/ZoderIdez-mount-XXXXXX"));
    if (!::mkdtemp(templ.data()))
        return {};
    return QFile::decodeName(templ);
}

// Looks at the top level only and returns the bare name, which runInstall uses for both source and
// destination. With A.app and B.app present, the sort by name makes A.app the result.
std::optional<QString> firstApp(const QString &mountPoint)
{
    const QStringList names =
        QDir(mountPoint).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &name : names)
        if (name.endsWith(QStringLiteral(".app")))
            return name;
    return std::nullopt;
}

QString applicationsDir() { return Paths::applicationsDir(); }
QString joinPath(const QString &a, const QString &b) { return a + QLatin1Char('/') + b; }
QString ignoredArchiveLine() { return QStringLiteral("Ignoring an update archive that is not served over HTTPS"); }

// The archive holds the program's folder (about 30 MB today); a server
// sending far more is not sending an update.
constexpr qint64 kArchiveMaxBytes = 512LL * 1024 * 1024;

// A slow but steady link may take long; one that stalls for the request time
// fails.
Http::LongTransfer archiveTiming(int requestTimeoutMs)
{
    Http::LongTransfer timing;
    timing.stallMs = requestTimeoutMs;
    timing.baseMs = requestTimeoutMs;
    return timing;
}
} // namespace

// ---------------------------------------------------------------------------

std::optional<UpdateChecker::VersionInfo> UpdateChecker::VersionInfo::fromJson(const QByteArray &body)
{
    const auto obj = Json::parseObject(body);
    if (!obj)
        return std::nullopt;
    const QJsonValue version = obj->value(QStringLiteral("version"));
    const QJsonValue url = obj->value(QStringLiteral("url"));
    // A missing member reads as an undefined value, which isString() refuses just as it refuses
    // null or a number.
    if (!version.isString() || !url.isString())
        return std::nullopt;
    VersionInfo info;
    info.version = version.toString();
    info.url = url.toString();
    // Optional members may be absent or null; any other type spoils the manifest.
    const auto optional = [&](const char *key, std::optional<QString> &out) {
        const QJsonValue v = obj->value(QLatin1String(key));
        if (v.isUndefined() || v.isNull())
            return true;
        if (!v.isString())
            return false;
        out = v.toString();
        return true;
    };
    // A wrong type in one optional member discards the whole result, so callers do not see a
    // half-filled VersionInfo.
    if (!optional("dmg", info.dmg) || !optional("notes", info.notes) || !optional("sha256", info.sha256))
        return std::nullopt;
    return info;
}

// Absent optional members are left out rather than written as null; fromJson reads both as absent.
QJsonObject UpdateChecker::VersionInfo::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("version"), version);
    o.insert(QStringLiteral("url"), url);
    if (dmg)
        o.insert(QStringLiteral("dmg"), *dmg);
    if (notes)
        o.insert(QStringLiteral("notes"), *notes);
    if (sha256)
        o.insert(QStringLiteral("sha256"), *sha256);
    return o;
}

QString UpdateChecker::description(UpdateError error)
{
    switch (error) {
    case UpdateError::downloadFailed:
        return QStringLiteral("Failed to download update");
    case UpdateError::mountFailed:
        return QStringLiteral("Failed to mount DMG");
    case UpdateError::appNotFound:
        return QStringLiteral("App not found in DMG");
    }
    return {};
}

UpdateChecker::UpdateChecker(QObject *parent)
    : UpdateChecker(Timing(), parent)
{
}

UpdateChecker::UpdateChecker(Timing timing, QObject *parent)
    : QObject(parent)
    , m_timing(timing)
{
}

// Skipping equal values keeps changed() quiet when nothing changed. T is deduced from both
// arguments, so they must have exactly the same type; that is why callers wrap a string in
// std::optional<QString>.
template <typename T> void UpdateChecker::publish(T &member, const T &value)
{
    if (member == value)
        return;
    member = value;
    emit changed();
}

QString UpdateChecker::currentVersion()
{
    const QString v = QCoreApplication::applicationVersion();
    // With the fallback 0.0.0, any manifest version that has a positive first number counts as
    // newer.
    return v.isEmpty() ? QStringLiteral("0.0.0") : v;
}

bool UpdateChecker::isNewer(const QString &candidate, const QString &current)
{
    const auto numbers = [](const QString &s) {
        QList<qint64> out;
        for (const QString &piece : s.split(QLatin1Char('.'), Qt::SkipEmptyParts)) {
            // Digits with an optional sign; anything else drops the piece.
            int i = (piece.startsWith(QLatin1Char('+')) || piece.startsWith(QLatin1Char('-'))) ? 1 : 0;
            bool digits = i < piece.size();
            // The digits are checked by hand because toLongLong also accepts surrounding spaces;
            // its own flag catches numbers too large for 64 bits.
            for (; i < piece.size() && digits; ++i)
                digits = piece.at(i).unicode() >= '0' && piece.at(i).unicode() <= '9';
            bool ok = false;
            const qint64 n = piece.toLongLong(&ok, 10);
            if (digits && ok)
                out.append(n);
        }
        return out;
    };
    const QList<qint64> a = numbers(candidate);
    const QList<qint64> b = numbers(current);
    for (qsizetype i = 0; i < std::max(a.size(), b.size()); ++i) {
        const qint64 x = i < a.size() ? a[i] : 0;
        const qint64 y = i < b.size() ? b[i] : 0;
        if (x != y)
            return x > y;
    }
    return false;
}

bool UpdateChecker::isAllowedDownload(const QUrl &url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QStringLiteral("https"))
        return true;
    if (scheme != QStringLiteral("http"))
        return false;
    const QString host = url.host().toLower();
    return host == QStringLiteral("localhost") || QHostAddress(host).isLoopback();
}

QCoro::Task<void> UpdateChecker::checkForUpdate()
{
    QPointer<UpdateChecker> self(this);
    const HttpReply reply = co_await Http::get(Http::request(manifestUrl(), m_timing.requestTimeoutMs));
    // self is tested first: after the wait the object may be gone, and its members must not be
    // touched then.
    if (!self || !reply.hasResponse || reply.status != 200)
        co_return;
    const std::optional<VersionInfo> info = VersionInfo::fromJson(reply.body);
    if (!info || !isNewer(info->version, currentVersion()))
        co_return;

    publish(m_latestVersion, std::optional<QString>(info->version));
    // StrictMode makes a malformed address invalid instead of repairing it; an invalid page is
    // published as an empty QUrl, meaning none.
    const QUrl page(info->url, QUrl::StrictMode);
    publish(m_updateURL, page.isValid() ? page : QUrl());
    publish(m_updateNotes, info->notes);
    QUrl archive;
    if (info->dmg) {
        archive = QUrl(*info->dmg, QUrl::StrictMode);
        if (archive.isValid() && !isAllowedDownload(archive)) {
            Log::line(kUpdaterComponent, ignoredArchiveLine());
            archive = QUrl();
        }
    }
    // Address and hash are replaced together on each successful find, even by empty values, so an
    // archive from an earlier manifest is not paired with a newer hash.
    m_dmgURL = archive.isValid() ? archive : QUrl();
    m_sha256 = info->sha256;
    // Raised last, so a listener that starts the installation when the flag turns true already
    // finds the archive and hash in place.
    publish(m_updateAvailable, true);
}

// Clears only the flag. The findings stay, and a later check that again finds a newer version
// raises it once more.
void UpdateChecker::dismiss() { publish(m_updateAvailable, false); }

void UpdateChecker::installUpdate()
{
    // An archive takes precedence over the release page. The old error and progress are reset
    // before the run starts.
    if (m_dmgURL.isValid()) {
        publish(m_isInstalling, true);
        publish(m_installProgress, 0.0);
        publish(m_installError, std::optional<QString>());
        // A QCoro task starts at once and goes on although its return value is dropped, so this
        // call returns at the first suspension and the outcome arrives through the published
        // members.
        runInstall(m_dmgURL, m_sha256);
        return;
    }
    if (m_updateURL.isValid()) {
        const QString scheme = m_updateURL.scheme().toLower();
        if (scheme != QStringLiteral("http") && scheme != QStringLiteral("https"))
            return; // only web pages are handed to the browser
        if (openUrlHook)
            openUrlHook(m_updateURL);
        else
            QDesktopServices::openUrl(m_updateURL);
    }
}

void UpdateChecker::setProgress(double value, const QString &status)
{
    publish(m_installProgress, value);
    // The fraction is logged as a whole percentage: 0.4 with the second text gives "Mounting...
    // (40%)".
    Log::line(kUpdaterComponent, status + QStringLiteral(" (") + QString::number(int(value * 100)) + QStringLiteral("%)"));
}

// Returns the folder that holds the extracted files; from then on the caller must remove it. On
// failure the folder is removed here before the throw, so the caller has nothing to clean up.
QCoro::Task<QString> UpdateChecker::mountDMG(QString image)
{
    const ArchiveKind kind = archiveKind(image);
    if (kind == ArchiveKind::Unknown)
        throw Failure(UpdateError::mountFailed);
    const QString mountPoint = makeMountPoint();
    if (mountPoint.isEmpty())
        throw Failure(UpdateError::mountFailed);
    // m_timing is read before the wait, and nothing after it uses the object, so this part also
    // works if the checker has been destroyed.
    const ProcessResult r = co_await ProcessRunner::runAsync(extractSpec(kind, image, mountPoint, m_timing.extractTimeoutMs));
    if (!r.succeeded()) {
        unmountDMG(mountPoint);
        throw Failure(UpdateError::mountFailed);
    }
    co_return mountPoint;
}

void UpdateChecker::unmountDMG(const QString &mountPoint) { removePath(mountPoint); }

void UpdateChecker::relaunch(const QString &appFolder)
{
    // The hook replaces both steps, the start and the quit, so a process that sets it keeps
    // running.
    if (relaunchHook) {
        relaunchHook(appFolder);
        return;
    }
    QProcess::startDetached(appFolder + QLatin1Char('/') + executableName, {}, appFolder);
    // The timer is tied to the application object, not to this checker, so the quit still happens
    // if the checker is destroyed during the delay.
    QTimer::singleShot(m_timing.terminateDelayMs, QCoreApplication::instance(), &QCoreApplication::quit);
}

QCoro::Task<void> UpdateChecker::runInstall(QUrl archive, std::optional<QString> sha256)
{
    QPointer<UpdateChecker> self(this);
    // Declared outside the try block so the handler can remove the folder. It is non-empty only
    // while an extracted folder still needs removal.
    QString mountPoint;
    try {
        // 1. Download, hashing as the bytes arrive.
        setProgress(0.1, statusText(0));
        const QString part = partialDownloadPath();
        removePath(part);
        QCoro::Task<HttpDownload> downloading =
            Http::download(Http::longRequest(archive, archiveTiming(m_timing.requestTimeoutMs)), part, kArchiveMaxBytes);
        const HttpDownload d = co_await downloading;
        if (!self)
            co_return;
        const bool complete = d.complete && d.status == 200;
        // The manifest's hash is trimmed and lowercased before comparison, so " AB12 " matches
        // ab12. Without a hash in the manifest, a complete reply with status 200 is enough.
        const bool hashMatches = !sha256 || d.sha256Hex == sha256->trimmed().toLower().toLatin1();
        if (!complete || !hashMatches) {
            removePath(part);
            throw Failure(UpdateError::downloadFailed);
        }

        // 2. Into its place.
        const QString image = updateImagePath();
        removePath(image);
        QString error;
        if (!moveTree(part, image, &error))
            throw Failure(error);

        // 3. Mount.
        setProgress(0.4, statusText(1));
        mountPoint = co_await mountDMG(image);
        if (!self)
            co_return;

        // 4.-5. Find the app.
        setProgress(0.6, statusText(2));
        const std::optional<QString> name = firstApp(mountPoint);
        if (!name) {
            unmountDMG(mountPoint);
            // Cleared so that the handler does not remove the same folder a second time.
            mountPoint.clear();
            throw Failure(UpdateError::appNotFound);
        }
        const QString source = joinPath(mountPoint, *name);
        QDir().mkpath(applicationsDir());
        const QString destination = joinPath(applicationsDir(), *name);

        // 6.-8. Swap, keeping the old copy until the new one is complete.
        setProgress(0.7, statusText(3));
        const QString backup = backupPath();
        // rename cannot replace a folder that has contents, so an old backup has to go before the
        // installed app can take its place.
        removePath(backup);
        // The second test catches a dangling link, which exists() does not report but which would
        // still block the copy.
        const bool hadOld = QFileInfo::exists(destination) || QFileInfo(destination).isSymLink();
        // If this move fails, the installed app is still at its destination, so there is nothing
        // to restore.
        if (hadOld && !moveTree(destination, backup, &error))
            throw Failure(error);
        if (!copyTree(source, destination, &error)) {
            // Put the working app back so the user is never left without one.
            removePath(destination);
            QString restoreError;
            // A failed restore is only logged, so the user is shown the reason for the original
            // failure. The backup then stays in the temporary folder.
            if (hadOld && !moveTree(backup, destination, &restoreError))
                Log::line(kUpdaterComponent, restoreError);
            throw Failure(error);
        }

        // 9. Clean up; failures here do not matter.
        setProgress(0.9, statusText(4));
        unmountDMG(mountPoint);
        mountPoint.clear();
        removePath(image);
        // The backup is dropped only here, once the new copy is complete; until then it is the
        // only copy of the old app.
        removePath(backup);

        // 10. Start the copy just written.
        setProgress(1.0, statusText(5));
        co_await QCoro::sleepFor(std::chrono::milliseconds(m_timing.relaunchDelayMs));
        if (!self)
            co_return;
        relaunch(destination);
    } catch (const Failure &failure) {
        // True for failures after extraction, such as a failed swap. The removal comes before the
        // self test because it is static and has to happen even when the object is gone.
        if (!mountPoint.isEmpty())
            unmountDMG(mountPoint);
        if (!self)
            co_return;
        // The error is published before the installing flag drops, so a listener that sees the
        // installation end can already read the reason.
        publish(m_installError, std::optional<QString>(failure.message));
        publish(m_isInstalling, false);
    }
}
