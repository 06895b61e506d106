#pragma once
#include "NimboChatMessage.h"
#include "NimboConfig.h"
#include "NimboDispatch.h"
#include "NimboFloop.h"
#include "NimboServerStatus.h"
#include "RunningWish.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QProcessEnvironment>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

class QWebSocket;

// Declares one published member: a getter named like the member, a setter that
// stores the value and fires changed(), and the storage m_<name>.
#define NIMBO_PUBLISHED(Type, name, setter, ...)                                       \
public:                                                                                \
    const Type &name() const { return m_##name; }                                      \
    void setter(const Type &value)                                                     \
    {                                                                                  \
        m_##name = value;                                                              \
        emit changed();                                                                \
    }                                                                                  \
                                                                                       \
private:                                                                               \
    Type m_##name{__VA_ARGS__};

// The agent engine: the one component that talks to the local agent server, the
// launch agents and the installed tools. Views read its published state (each
// member has a getter; changed() fires after every write, on the main thread)
// and call its operations.
class NimboManager : public QObject {
    Q_OBJECT
public:
    // Step of the setup pipeline; two `failed` steps are equal when their messages are.
    class InstallStep {
    public:
        enum class Case { idle, downloadingNode, installingClaude, copyingServer, installingDeps,
                          configuringServices, done, failed };
        InstallStep(Case c = Case::idle) : m_case(c) {}
        static InstallStep failed(const QString &message)
        {
            InstallStep s(Case::failed);
            s.m_message = message;
            return s;
        }
        Case kind() const { return m_case; }
        QString message() const { return m_message; }
        QString label() const;
        bool operator==(const InstallStep &o) const
        {
            return m_case == o.m_case && (m_case != Case::failed || m_message == o.m_message);
        }

    private:
        Case m_case;
        QString m_message;
    };

    // One of the user's floops (the library's reel maker lists them).
    struct FloopClip {
        QString id;
        QString title;
        QString thumbnailURL;
        QString videoURL;
        QString transcript;
        QString postedAt;
        bool operator==(const FloopClip &) const = default;
    };

    // Sign-in state of one service the agent uses; identified by its name.
    struct ServiceStatus {
        QString name;
        QString icon;
        bool loggedIn = false;
        QString loginUrl;
        std::optional<QString> username;
        QString type = QStringLiteral("browser");
        QString id() const { return name; }
        bool operator==(const ServiceStatus &) const = default;
    };

    // Result of a child process: exit status 0, and standard output and error as one text.
    struct CommandResult {
        bool success = false;
        QString output;
    };

    // Fixed system locations; tests swap them for folders of their own.
    struct SystemLocations {
        QStringList nodeCandidates = {QStringLiteral("/opt/homebrew/bin/node"),
                                      QStringLiteral("/usr/local/bin/node"),
                                      QStringLiteral("/usr/bin/node")};
        QStringList systemPath = {QStringLiteral("/opt/homebrew/bin"), QStringLiteral("/usr/local/bin"),
                                  QStringLiteral("/usr/bin"),          QStringLiteral("/bin"),
                                  QStringLiteral("/usr/sbin"),         QStringLiteral("/sbin")};
        // Where launchd-style job logs go when this shared folder can be trusted.
        QString sharedLogDir = QStringLiteral("/tmp/duroveveze-logs");
        // The launch-agent tool; empty means the configured one (Paths::launchctlTool()).
        QString launchctl;
    };

    // The agent browser's executable below the agent home; every reader uses this one place.
    static constexpr const char *chromiumExecutable = "chromium/chrome-linux/chrome";
    static constexpr const char *serverLabel = "com.duroveveze.server";
    static constexpr const char *chromeLabel = "com.duroveveze.chrome";
    static constexpr int childProcessTimeoutMs = 30 * 60 * 1000;
    static constexpr int launchctlTimeoutMs = 60 * 1000;

    explicit NimboManager(QObject *parent = nullptr);
    ~NimboManager() override;

signals:
    void changed();

    // ---- Published state ----
    NIMBO_PUBLISHED(NimboServerStatus, serverStatus, setServerStatus)
    NIMBO_PUBLISHED(QString, nimboServerVersion, setNimboServerVersion)
    NIMBO_PUBLISHED(QList<RunningWish>, runningWishes, setRunningWishes)
    NIMBO_PUBLISHED(QList<NimboDispatch>, allDispatches, setAllDispatches)
    NIMBO_PUBLISHED(NimboConfig, config, setConfig)
    NIMBO_PUBLISHED(bool, isInstallingServer, setIsInstallingServer, false)
    NIMBO_PUBLISHED(std::optional<QString>, setupError, setSetupError)
    NIMBO_PUBLISHED(QStringList, logs, setLogs)
    NIMBO_PUBLISHED(InstallStep, installStep, setInstallStep)
    NIMBO_PUBLISHED(double, installProgress, setInstallProgress, 0.0)
    NIMBO_PUBLISHED(QStringList, activityLog, setActivityLog)
    NIMBO_PUBLISHED(bool, telegramConnected, setTelegramConnected, false)
    NIMBO_PUBLISHED(std::optional<QString>, telegramBotUsername, setTelegramBotUsername)
    NIMBO_PUBLISHED(bool, nimboTokenExpired, setNimboTokenExpired, false)
    NIMBO_PUBLISHED(QList<NimboFloop>, recentFloops, setRecentFloops)
    NIMBO_PUBLISHED(QList<NimboFloop>, publicWishes, setPublicWishes)
    NIMBO_PUBLISHED(QSet<QString>, claimedClipIds, setClaimedClipIds)
    NIMBO_PUBLISHED(bool, isLoadingPublicWishes, setIsLoadingPublicWishes, false)
    NIMBO_PUBLISHED(QList<NimboChatMessage>, liveChatMessages, setLiveChatMessages)
    NIMBO_PUBLISHED(bool, liveChatConnected, setLiveChatConnected, false)
    NIMBO_PUBLISHED(QList<FloopClip>, userFloops, setUserFloops)
    NIMBO_PUBLISHED(bool, isLoadingFloops, setIsLoadingFloops, false)
    NIMBO_PUBLISHED(std::optional<QString>, lastCancelResult, setLastCancelResult)
    NIMBO_PUBLISHED(bool, claudeConnected, setClaudeConnected, false)
    NIMBO_PUBLISHED(QString, claudeAuthMethod, setClaudeAuthMethod)
    NIMBO_PUBLISHED(QString, claudeAuthEmail, setClaudeAuthEmail)
    NIMBO_PUBLISHED(bool, claudeServerReady, setClaudeServerReady, false)
    NIMBO_PUBLISHED(bool, claudeLoginInProgress, setClaudeLoginInProgress, false)
    NIMBO_PUBLISHED(std::optional<QString>, claudeLoginURL, setClaudeLoginURL)
    NIMBO_PUBLISHED(bool, caffeineActive, setCaffeineActive, false)
    NIMBO_PUBLISHED(QList<ServiceStatus>, serviceStatuses, setServiceStatuses)
    NIMBO_PUBLISHED(bool, isCheckingLogins, setIsCheckingLogins, false)

public:
    // ---- Plain stored state ----
    // Installed by the app shell: a fresh platform access token, or none.
    std::function<QCoro::Task<std::optional<QString>>()> refreshAndPushToken;
    // The status poll's repeating timer; views may stop and clear it directly.
    QPointer<QTimer> statusTimer;
    bool isRefreshingToken = false;
    QUrl statusURL;
    // Base of every local agent server route (configuration, default http://127.0.0.1:7778).
    QString webhookBase;
    QPointer<QWebSocket> liveChatWS;
    std::optional<QString> liveChatRoomId;
    qint64 floopsPage = 1;
    bool hasMoreFloops = true;
    quint32 systemAssertionID = 0;
    quint32 displayAssertionID = 0;

    // ---- State, activity log ----
    // Prints at once on the caller's thread; the list change is queued to the
    // manager's thread, so lines from one thread keep their order. Keeps 50 lines.
    void logActivity(const QString &message);
    bool isTelegramConfigured() const;
    bool isSetupComplete() const;
    bool isRunning() const;
    void saveConfig() const { NimboConfig::save(m_config); }

    // ---- Folders ----
    static QString nimboDir();       // ~/.duroveveze
    static QString chromiumBinary(); // the agent browser's executable
    static QString serverDir();      // ~/.duroveveze/server
    bool hasChrome() const;

    // ---- Server environment file (.env) ----
    void writeEnvFile(const QString &repoDir, const QString &floopToken, const QString &username);
    // The whole file's text as writeEnvFile would write it.
    QString envFileContent(const QString &floopToken, const QString &username);
    QString telegramEnvLines() const;
    QString anthropicEnvLine() const;
    void updateEnvValue(const QString &key, const QString &value, const QString &repoDir);
    std::optional<QString> readEnvToken() const;

    // ---- Launch agents ----
    void installLaunchAgents(const QString &repoDir); // throws NimboSetupError
    void provisionLaunchAgents();                     // throws NimboSetupError
    static QString serverPlistContent(const QString &nodeBin, const QString &repoDir, const QString &home,
                                      const QString &logDir = QStringLiteral("/tmp/duroveveze-logs"));
    static QString chromePlistContent(const QString &home,
                                      const QString &logDir = QStringLiteral("/tmp/duroveveze-logs"));
    static QString launchAgentPath(const QString &label);
    // The shared log folder when it is ours alone, else a private per-user one.
    QString launchdLogDir() const;
    QString launchctlTool() const;
    void runLaunchctl(const QString &action, const QString &plist);
    bool isJobLoaded(const QString &label);

    // ---- Child processes ----
    QProcessEnvironment processEnvironment() const;
    CommandResult runCheck(const QString &executable, const QStringList &args,
                           int timeoutMs = childProcessTimeoutMs) const;
    // A command given as a program and its arguments (no shell); the program is
    // looked up on processEnvironment's PATH when it names no folder.
    CommandResult shellSync(const QStringList &command, int timeoutMs = childProcessTimeoutMs) const;

    // ---- Tool discovery ----
    QString resolveNodeBin() const;
    QString findNodeBin() const;
    QString resolveClaudeBin() const;
    QString resolveFFmpegBin() const;
    bool hasNode() const;
    bool hasClaude() const;
    bool hasFFmpeg() const;
    static bool isNodeVersionOk(const QString &versionText);
    bool needsChromiumMigration() const;

    // Later areas join here, each under its own heading and in its own NimboManager<Area>.cpp:
    // ---- Token push and status polling ----
    // ---- Server and wish control ----
    // ---- Floop feeds and wishes ----
    // ---- Wish conversation and live chat ----
    // ---- User floops and reels ----
    // ---- Prerequisites and tool installers ----
    // The bundled agent server package folder; the app shell sets it at launch.
    static inline std::optional<QString> bundledServerURL;
    static constexpr const char *nodeVersion = "v22.14.0";
    static constexpr const char *claudePackage = "@anthropic-ai/claude-code";
    static constexpr int nodeDownloadTimeoutMs = 120 * 1000;
    // Settings with the expected SHA-256 (hex) of each download; empty means unchecked.
    static constexpr const char *nodeSha256Setting = "zoderidez_node_sha256";
    static constexpr const char *ffmpegSha256Setting = "zoderidez_ffmpeg_sha256";
    static constexpr const char *chromiumSha256Setting = "zoderidez_chromium_sha256";
    // A fixed Chromium snapshot revision; empty means the latest one.
    static constexpr const char *chromiumRevisionSetting = "zoderidez_chromium_revision";
    // "node-v22.14.0-linux-x64" (or -arm64 on such machines).
    static QString nodeDistributionName();
    QList<struct PrereqCheck> checkPrerequisites() const;
    bool claudeSupportsbare() const;
    QCoro::Task<void> migrateToChromium();
    // The installers throw NimboSetupError, or std::runtime_error for a file or
    // transfer error; what() of either is the text to show.
    QCoro::Task<void> installNode();
    QCoro::Task<void> installFFmpeg();
    QCoro::Task<void> installClaude();
    QCoro::Task<void> installChromium();
    // ---- Agent command sign-in ----
    // How the agent vendor's API keys begin.
    static constexpr const char *anthropicKeyPrefix = "sk-";
    // The sign-in command waits for the user in the browser; it is ended after this.
    static constexpr int claudeLoginTimeoutMs = 15 * 60 * 1000;
    void checkClaudeAuth();
    void setAnthropicApiKey(const QString &key);
    void launchClaudeLogin();
    // Opens a caught sign-in address; unset means the desktop's default browser.
    std::function<void(const QUrl &)> openSignInURL;
    // ---- Installer, deployment and maintenance ----
    // ---- Provisioning, keep-awake, agent browser, service logins, Telegram ----

    const SystemLocations &systemLocations() const { return m_locations; }
    void setSystemLocations(const SystemLocations &locations) { m_locations = locations; }

private:
    void appendActivityLine(const QString &message);
    // Logs and returns false when a value cannot go into the .env file.
    bool acceptEnvValue(const QString &key, const QString &value);

    SystemLocations m_locations;
};

#undef NIMBO_PUBLISHED
