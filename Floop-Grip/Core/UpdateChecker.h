#pragma once
#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QCoro/QCoroTask>
#include <exception>
#include <functional>
#include <optional>

// Keeps the installed app current: reads the program web site's /version.json,
// publishes a newer release for the update banner, and installs it on request.
// On this platform the app is one folder, Floop-Grip.app, in the applications
// folder (a setting, default ~/Applications); the manifest's `dmg` names an
// archive (.tar.gz or .zip) holding that folder at its top level. "Mounting" the
// image extracts it into a private temporary folder, "detaching" removes that.
//
// Published state changes on the main thread; `changed()` follows every change.
class UpdateChecker : public QObject {
    Q_OBJECT
public:
    struct VersionInfo {
        QString version;
        QString url;
        std::optional<QString> dmg;
        std::optional<QString> notes;
        // Hex SHA-256 of the archive; when present the download must match it.
        std::optional<QString> sha256;
        // None when `version` or `url` is missing or a member has the wrong type.
        static std::optional<VersionInfo> fromJson(const QByteArray &body);
        QJsonObject toJson() const;
    };

    enum class UpdateError { downloadFailed, mountFailed, appNotFound };
    static QString description(UpdateError error);

    // What an installation step throws; `message` is shown to the user.
    struct Failure : std::exception {
        explicit Failure(QString text) : message(std::move(text)) {}
        explicit Failure(UpdateError e) : message(description(e)) {}
        const char *what() const noexcept override { return "update failed"; }
        QString message;
    };

    struct Timing {
        int requestTimeoutMs = 60000;
        int extractTimeoutMs = 300000;
        int relaunchDelayMs = 500;  // after the last step, before the new copy starts
        int terminateDelayMs = 1000; // after the new copy started
    };

    static inline const QString bundleName = QStringLiteral("Floop-Grip.app");
    static inline const QString executableName = QStringLiteral("Floop-Grip");

    explicit UpdateChecker(QObject *parent = nullptr);
    UpdateChecker(Timing timing, QObject *parent = nullptr);

    bool updateAvailable() const { return m_updateAvailable; }
    std::optional<QString> latestVersion() const { return m_latestVersion; }
    QUrl updateURL() const { return m_updateURL; } // invalid: none
    std::optional<QString> updateNotes() const { return m_updateNotes; }
    bool isInstalling() const { return m_isInstalling; }
    double installProgress() const { return m_installProgress; }
    std::optional<QString> installError() const { return m_installError; }

    // The running version: the application's version, else "0.0.0".
    static QString currentVersion();

    // One manifest check; every failure is silent and changes nothing.
    QCoro::Task<void> checkForUpdate();
    void dismiss();
    // Installs the found archive, or opens the release page when there is none.
    void installUpdate();

    // Starts the installed copy at `appFolder` and ends this process. Tests and
    // embedders may replace it.
    std::function<void(const QString &appFolder)> relaunchHook;
    // Opens a web page (the desktop's browser by default).
    std::function<void(const QUrl &url)> openUrlHook;

    static bool isNewer(const QString &candidate, const QString &current);
    // https anywhere; http only to this machine.
    static bool isAllowedDownload(const QUrl &url);

signals:
    void changed();

private:
    QCoro::Task<void> runInstall(QUrl archive, std::optional<QString> sha256);
    QCoro::Task<QString> mountDMG(QString image);
    static void unmountDMG(const QString &mountPoint);
    void relaunch(const QString &appFolder);
    void setProgress(double value, const QString &status);
    template <typename T> void publish(T &member, const T &value);

    Timing m_timing;
    bool m_updateAvailable = false;
    std::optional<QString> m_latestVersion;
    QUrl m_updateURL;
    std::optional<QString> m_updateNotes;
    bool m_isInstalling = false;
    double m_installProgress = 0;
    std::optional<QString> m_installError;
    QUrl m_dmgURL;
    std::optional<QString> m_sha256;
};
