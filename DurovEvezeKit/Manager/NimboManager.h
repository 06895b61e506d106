#pragma once
#include "NimboChatMessage.h"
#include "NimboConfig.h"
#include "NimboDispatch.h"
#include "NimboFloop.h"
#include "NimboServerClient.h"
#include "NimboServerStatus.h"
#include "ProcessRunner.h"
#include "Endpoints.h"
#include "RunningWish.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QProcessEnvironment>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <exception>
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
    // A long operation (a Chromium download, the setup) ended; those who joined it look again.
    void operationFinished();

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
    // True while a Chromium download runs, whoever asked for it.
    NIMBO_PUBLISHED(bool, isInstallingChromium, setIsInstallingChromium, false)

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
    // The session's autostart entry that loads the launch agents at every login
    // ($XDG_CONFIG_HOME/autostart, default ~/.config/autostart).
    static QString autostartEntryPath();
    // The entry's text: runs `tool load -w` with the given property lists; none when a
    // path cannot be written into a desktop entry (a control character).
    static std::optional<QString> autostartEntryContent(const QString &tool, const QStringList &plists);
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
    // Delays and the poll interval; tests pass short ones.
    struct ServerTiming {
        int statusPollIntervalMs = 5000;
        int startRecheckMs = 3000;
        int stopResetMs = 1000;
        int cancelAllRefreshMs = 1000;
        int retryRefreshMs = 2000;
    };
    const ServerTiming &serverTiming() const { return m_serverTiming; }
    void setServerTiming(const ServerTiming &timing) { m_serverTiming = timing; }
    // Whose listener on the server's port counts as ours; tests point it at fixture tables.
    NimboLoopbackOwner loopbackOwner;
    // The route client for webhookBase; refused commands go to the activity log.
    NimboServerClient serverClient();
    QString freshToken() const;
    // Stores and pushes a signed-in user's token; an empty one changes nothing.
    void syncAuth(const QString &token, const QString &username);
    // After sign-out: the platform token leaves config.json and the server's .env
    // (every other value stays), and nothing is pushed to the server.
    void forgetPlatformToken();
    void pushAuthToken(const QString &token);
    void checkServerStatus();
    void fetchDispatches();
    void startStatusPolling();
    void stopStatusPolling();

    // ---- Server and wish control ----
    void startServer();
    void stopServer();
    void startChrome();
    void stopChrome();
    bool isServerLoaded();
    bool isChromeLoaded();
    void cancelAllWishes();
    void cancelWish(const QString &clipId);
    void retryWish(const QString &clipId);

    // ---- Floop feeds and wishes ----
    // Delays before the wish list is read again after a wish request; tests pass short ones.
    struct FeedTiming {
        int wishRefreshMs = 2000;
        int testWishRefreshMs = 3000;
    };
    const FeedTiming &feedTiming() const { return m_feedTiming; }
    void setFeedTiming(const FeedTiming &timing) { m_feedTiming = timing; }
    void fetchRecentFloops(qint64 page);
    void fetchPublicWishes();
    void claimWish(const NimboFloop &floop);
    void triggerNimbo(const QString &clipId, const QString &extraPrompt);
    void testNimboWish(const QString &prompt);

private:
    QCoro::Task<> fetchRecentFloopsTask(QUrl url, QString token, quint64 request);
    QCoro::Task<> fetchPublicWishesTask();
    QCoro::Task<> sendWishRequest(QCoro::Task<NimboServerReply> request, int refreshDelayMs);
    FeedTiming m_feedTiming;
    quint64 m_recentFloopsRequests = 0;

public:
    // ---- Wish conversation and live chat ----
    // Socket waits and the model change's restart delay; tests pass short ones.
    struct ChatTiming {
        int fetchTimeoutMs = 8000;      // one-time load of a conversation, counted from the start
        int liveOpenTimeoutMs = 15000;  // live socket: handshake until the connection is up
        int closeGraceMs = 2000;        // closing handshake before a socket is dropped
        int modelRestartDelayMs = 2000; // between stopping and starting the server after a model change
    };
    const ChatTiming &chatTiming() const { return m_chatTiming; }
    void setChatTiming(const ChatTiming &timing) { m_chatTiming = timing; }
    // Runs exactly once, queued on the main thread, except where the load cannot
    // start at all (no token, no socket address): then before the call returns.
    using ChatMessagesCompletion = std::function<void(const QList<NimboChatMessage> &)>;
    void fetchChatMessages(const QString &clipId, ChatMessagesCompletion completion);
    void connectLiveChat(const QString &roomId);
    void disconnectLiveChat();
    void sendLiveChatMessage(const QString &text);
    // The agent's model; "sonnet" when none was chosen.
    QString preferredModel() const;
    void setPreferredModel(const QString &model);

private:
    void fetchChatMessagesFromLocal(const QString &clipId, ChatMessagesCompletion completion);
    void handleLiveChatFrame(QWebSocket *socket, const QByteArray &bytes);
    void liveChatFailed(QWebSocket *socket);
    ChatTiming m_chatTiming;

public:
    // ---- User floops and reels ----
    void fetchUserFloops();
    void fetchMoreFloops();
    void createReel(const QList<FloopClip> &clips, const QString &duration);

private:
    void loadFloopsPage();
    QCoro::Task<> loadFloopsPageTask(QUrl url, QString token, qint64 page, quint64 generation);
    // Raised by fetchUserFloops, so that pages of an earlier listing are dropped.
    quint64 m_floopsGeneration = 0;

public:
    // ---- Prerequisites and tool installers ----
    // (bundledServerURL, the bundled server package, is declared with deployment below.)
    static constexpr const char *nodeVersion = "v22.14.0";
    static constexpr const char *claudePackage = "@anthropic-ai/claude-code";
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
    // One download at a time: a call while one runs waits for it and shares its outcome.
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
    // The server package the app carries (a folder path); set once at launch, none
    // when the app has none.
    static inline std::optional<QString> bundledServerURL;
    // The package among the app's resources, when it is there.
    static std::optional<QString> bundledServerResource();
    struct DeploymentTiming {
        int stopWaitMs = 2000;     // a stopped server gets this long before its files go
        int restartDelayMs = 2000; // between stop and start after the agent command path changed
    };
    const DeploymentTiming &deploymentTiming() const { return m_deploymentTiming; }
    void setDeploymentTiming(const DeploymentTiming &timing) { m_deploymentTiming = timing; }
    // Brings the installed server up to the bundled one, keeping its dependencies and .env.
    void syncServerIfNeeded();
    bool shouldUpdateServer(const QString &bundledURL, const QString &installedDir) const;
    // Dotted versions; parts that are not whole numbers are skipped, missing ones count as 0.
    static bool isNewer(const QString &candidate, const QString &current);
    void fixClaudePathIfNeeded(const QString &serverDir);
    void cleanseServer();
    // Joins a setup that runs already instead of cleansing under it.
    QCoro::Task<> reinstallServer();
    void uninstallNimbo();
    // Waits of the setup pipeline; tests pass short ones.
    struct InstallerTiming {
        int browserSettleMs = 3000; // browser agent loaded, before the server starts
        int serverSettleMs = 3000;  // server started, before its status is read
    };
    const InstallerTiming &installerTiming() const { return m_installerTiming; }
    void setInstallerTiming(const InstallerTiming &timing) { m_installerTiming = timing; }
    // The whole setup: installs what is missing, deploys and configures the server,
    // writes the launch agents and starts everything. Reports only through
    // installStep, installProgress, isInstallingServer and setupError; never throws.
    // A call while a setup runs joins that one.
    QCoro::Task<> installNimbo(QString floopToken, QString username);

private:
    // A long operation's outcome, shared with every request that joined it.
    struct OperationRun {
        bool finished = false;
        std::exception_ptr error;
    };
    // Waits until the run has finished and throws its error, if any.
    QCoro::Task<> joinRun(std::shared_ptr<OperationRun> run);
    QCoro::Task<void> downloadChromium();
    QCoro::Task<> runSetup(QString floopToken, QString username);
    std::shared_ptr<OperationRun> m_chromiumRun;
    std::shared_ptr<OperationRun> m_setupRun;
    QCoro::Task<> recordClaudePath(QString serverDir, bool restartWhenRunning);
    void restartServerIfRunning();
    bool beginReinstall();
    // Runs the pipeline's steps; false when the manager went away meanwhile. Throws the step's error.
    QCoro::Task<bool> runInstallSteps(QString floopToken, QString username);
    void failInstall(const QString &message);
    void setInstallPhase(InstallStep::Case step, double progress);
    DeploymentTiming m_deploymentTiming;
    InstallerTiming m_installerTiming;
    bool m_claudeInstallRunning = false;

public:
    // ---- Provisioning, keep-awake, agent browser, service logins, Telegram ----
    // Keep-awake: holds off idle sleep of the system and the display while on.
    static constexpr const char *keepAwakeReason = "Floop-Grip Nimbo is listening for wishes";
    void enableCaffeine();
    void disableCaffeine();
    void toggleCaffeine();


    // ---- Agent credentials from the signalling server ----
    // Delays and waits of the provisioning, browser, login and Telegram blocks; tests pass short ones.
    struct AgentSideTiming {
        int keyRestartDelayMs = 2000;          // new keys or Telegram removed: stop, then start again
        int telegramStoreRestartDelayMs = 1500;
        int resetKillSettleMs = 1000;          // browser ended, before its profile is wiped
        int resetLoadSettleMs = 3000;          // browser agent loaded, before the default tabs open
        int browserWaitIntervalMs = 500;
        int browserWaitAttempts = 20;
        int requestTimeoutMs = 60000;
    };
    const AgentSideTiming &agentSideTiming() const { return m_agentSideTiming; }
    void setAgentSideTiming(const AgentSideTiming &timing) { m_agentSideTiming = timing; }
    // The signalling server's root (configuration); "/nimbo/provision" hangs below it.
    QString signallingBase = Endpoints::current().signalling;
    // Fetches the agent's bot token and API key for the signed-in user; returns at once.
    void provisionNimbo();
    // Stores what a provisioning reply carries and restarts a running server on a change.
    void applyProvision(const QJsonObject &reply);

    // ---- Agent browser: launch, reset, tabs ----
    // The browser's DevTools root (configuration, default http://127.0.0.1:9222).
    QString devToolsBase = Endpoints::current().devTools;
    QString pkillTool = QStringLiteral("/usr/bin/pkill");
    // Brings the agent browser's windows to the front; the default asks the X11 window manager.
    std::function<void()> raiseBrowserWindow = &NimboManager::raiseChromiumWindows;
    static QString browserProfileDir(); // ~/.duroveveze/browser-profile
    static QStringList defaultBrowserTabs();
    // Starts the browser with the agent profile and the DevTools port; returns at once.
    void launchNimboChrome();
    // Ends the browser, empties its profile, starts it through its launch agent and
    // opens the default tabs; returns at once.
    void resetNimboChrome();
    static void raiseChromiumWindows();

    // ---- Service logins ----
    // Refreshes serviceStatuses from the agent server; returns at once.
    void checkServiceLogins();
    // Opens an http(s) sign-in page as a new tab of the agent browser, starting it first when needed.
    void openLoginPage(const QString &url);

    // ---- Telegram notifications ----
    // The Bot API root (configuration); the bot token never reaches a log line or status text.
    QString telegramApiBase = Endpoints::current().telegramApi;
    QCoro::Task<bool> testTelegram(QString botToken, QString chatId);
    QCoro::Task<std::optional<QString>> fetchBotUsername(QString botToken);
    void configureTelegram(const QString &botToken, const QString &chatId);
    void disconnectTelegram();
    // The "chat_id" member: a JSON integer for a signed 64-bit decimal, else the text.
    static QJsonValue telegramChatIdValue(const QString &chatId);
    // Bot API tokens hold letters, digits, ':', '_' and '-' only; anything else could steer the request path.
    static bool isWellFormedBotToken(const QString &token);

    // ---- Agent server log ----
    void clearLogs();
    // The last `lines` pieces of the server's standard-output log split at line feeds.
    QStringList tailLogs(int lines) const;
    QString serverLogPath() const;

private:
    // ---- Provisioning, agent browser, service logins, Telegram (private) ----
    QCoro::Task<> provisionNimboTask();
    void restartServerLater(int delayMs);
    QCoro::Task<> launchNimboChromeTask();
    QCoro::Task<> resetNimboChromeTask();
    ProcessSpec launchctlSpec(const QString &action, const QString &label) const;
    void openCDPTab(const QString &cdp, const QString &loginUrl);
    QCoro::Task<> openCDPTabTask(QString cdp, QString loginUrl);
    QCoro::Task<bool> isBrowserUp(int timeoutMs);
    QCoro::Task<> checkServiceLoginsTask();
    QCoro::Task<> openLoginPageTask(QString url);
    QString redactBotToken(QString text, const QString &token) const;
    AgentSideTiming m_agentSideTiming;

public:

    const SystemLocations &systemLocations() const { return m_locations; }
    void setSystemLocations(const SystemLocations &locations) { m_locations = locations; }

private:
    // ---- Token push, status polling, server and wish control (private) ----
    QCoro::Task<> postAuth(QString token, int timeoutMs);
    QCoro::Task<> pushAuthTokenTask(QString token);
    QCoro::Task<> checkServerStatusTask();
    void applyStatusReply(const HttpReply &reply);
    QCoro::Task<> autoRefreshToken();
    QCoro::Task<> fetchDispatchesTask();
    // One poll round (status, then dispatches); skipped while one is under way.
    QCoro::Task<> statusPollRound();
    bool m_statusRoundInFlight = false;
    QCoro::Task<> cancelAllWishesTask();
    QCoro::Task<> cancelWishTask(QString clipId);
    void applyCancelReply(const QString &clipId, bool cancelled);
    QCoro::Task<> retryWishTask(QString clipId);
    ServerTiming m_serverTiming;

private:
    void appendActivityLine(const QString &message);
    // Logs and returns false when a value cannot go into the .env file.
    bool acceptEnvValue(const QString &key, const QString &value);

    SystemLocations m_locations;
};

#undef NIMBO_PUBLISHED
