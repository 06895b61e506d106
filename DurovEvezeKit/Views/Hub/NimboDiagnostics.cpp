/*
 * Runs the server health check, the per-row repairs, the full reinstall and the quick agent test,
 * and writes their progress into the results the host keeps. Long work lives in coroutines and
 * timers that hold weak references, so hub and manager may each go away between steps. Every
 * repair goes from startRepair through its own steps to commonEnd, which clears the busy mark and
 * starts a new health check. A repair that ends with no hub to show it leaves its manager in a
 * shared pending list, which runPendingCheck empties when a hub for that manager asks.
 */
#include "NimboDiagnostics.h"

#include "Json.h"
#include "NimboHubCards.h"
#include "NimboManager.h"
#include "NimboServerClient.h"
#include "Text.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QPointer>
#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <QCoro/QCoroTask>
#include <exception>

namespace {
using Results = NimboDiagnostics::Results;
using Manager = QPointer<NimboManager>;

// A host followed by its object, so a report after its end goes nowhere.
class Hub {
public:
    // The cast goes sideways from Host to QObject because QPointer can only watch a QObject. A
    // null host, or one that is not a QObject, gives an empty Hub that tests false.
    Hub(NimboDiagnostics::Host *host = nullptr) : m_object(dynamic_cast<QObject *>(host)) {}
    // Casts back on each call instead of keeping a Host pointer, which would dangle once the
    // object is destroyed. Callers must test the Hub before using the arrow, since this returns
    // null then.
    NimboDiagnostics::Host *get() const { return dynamic_cast<NimboDiagnostics::Host *>(m_object.data()); }
    NimboDiagnostics::Host *operator->() const { return get(); }
    explicit operator bool() const { return get() != nullptr; }
    QObject *object() const { return m_object.data(); }

private:
    QPointer<QObject> m_object;
};

// Null stands both for a hub that is gone and for a hub without a manager, so callers need a
// single test.
NimboManager *managerOf(const Hub &hub) { return hub ? hub->diagnosticsManager() : nullptr; }

std::optional<QJsonObject> jsonObject(const QByteArray &body)
{
    if (body.isEmpty())
        return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    // Text that does not parse gives a null document, so broken JSON, arrays and an empty object
    // reply are told apart here: only the last one is returned as an object.
    if (!doc.isObject())
        return std::nullopt;
    return doc.object();
}

// A missing key and a value of another type both read as an empty string.
QString text(const QJsonObject &o, const char *key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isString() ? v.toString() : QString();
}

// Only a JSON true counts. A missing key, the number 1 or the string "true" all read as false, so
// a row never turns green on an unexpected type.
bool flag(const QJsonObject &o, const char *key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isBool() && v.toBool();
}

// The type decides, not the content: an empty string under the first key is returned as it is and
// the second key is not looked at. With "version" missing and "error" set to "not found", the
// result is "not found".
QString firstText(const QJsonObject &o, const char *a, const char *b, const QString &fallback)
{
    if (o.value(QLatin1String(a)).isString())
        return o.value(QLatin1String(a)).toString();
    if (o.value(QLatin1String(b)).isString())
        return o.value(QLatin1String(b)).toString();
    return fallback;
}

// Text is given only for a request that was sent but got no response, or for one that was refused.
// Anything else, such as an HTTP 500 reply, yields an empty string, and callers put their own
// wording in its place.
QString errorText(const NimboServerReply &reply)
{
    if (reply.sent() && !reply.http.hasResponse && !reply.http.errorString.isEmpty())
        return reply.http.errorString;
    if (reply.outcome == NimboServerReply::Outcome::Refused && !reply.refusal.isEmpty())
        return reply.refusal;
    return QString();
}

// The running flag and the rows change in one write, so the host does not show finished rows
// beside a running check.
void setRows(const Hub &hub, const QList<NimboDiagnostics::Row> &rows)
{
    if (hub)
        hub->updateDiagnostics([&](Results &s) {
            s.healthCheckRunning = false;
            s.healthResults = rows;
        });
}

// Used when the health route gave no usable checks. A status reply with 2 active dispatches gives
// a good "Server" row reading "running (2 active)" and a failed "Server version" row. A 200 whose
// body is not an object falls through to the single failed "Server" row.
QList<NimboDiagnostics::Row> statusFallbackRows(const NimboServerReply &status)
{
    if (status.isStatus200()) {
        if (const auto body = jsonObject(status.http.body)) {
            // A count that is not a whole number counts as absent.
            const qint64 n = Json::integer(*body, QStringLiteral("activeDispatches"));
            return {{QString::fromLatin1("Server"), true,
                     QString::fromLatin1("running (") + QString::number(n) + QString::fromLatin1(" active)")},
                    {QString::fromLatin1("Server version"), false,
                     QString::fromUtf8("outdated \u2014 restart app to update")}};
        }
    }
    const QString error = errorText(status);
    return {{QString::fromLatin1("Server"), false, error.isEmpty() ? QString::fromLatin1("Not responding") : error}};
}

// Hub and manager are taken by value because a coroutine copies its parameters into its frame;
// references to the caller's temporaries would dangle after the first suspension. The manager is
// tested again after the wait, as it can be destroyed meanwhile.
QCoro::Task<> healthCheckTask(Hub hub, Manager manager)
{
    if (!manager)
        co_return;
    NimboServerClient client = manager->serverClient();
    const NimboServerReply health = co_await client.health();
    if (!manager)
        co_return;
    if (health.isStatus200()) {
        const auto body = jsonObject(health.http.body);
        if (body && body->value(QLatin1String("checks")).isObject()) {
            // Running comes down first, as the rows arrive.
            if (hub)
                hub->updateDiagnostics([](Results &s) { s.healthCheckRunning = false; });
            // Parsing can write to the activity log and regenerate the launch agents, so it is
            // done between the two result writes and not inside one of them.
            const auto rows = NimboDiagnostics::parseHealthChecks(manager, body->value(QLatin1String("checks")).toObject());
            setRows(hub, rows);
            co_return;
        }
    }
    // Reached when health did not answer with 200, and also when it did but without a "checks"
    // object. Only the hub is used after this wait, and setRows tests it.
    const NimboServerReply status = co_await client.status();
    setRows(hub, statusFallbackRows(status));
}

void setFixError(const Hub &hub, const QString &message)
{
    // The failure text lands on the next turn of the event loop, after the log line.
    QTimer::singleShot(0, hub.object(), [hub, message] {
        // Tested when the timer fires, since the hub can vanish after the call was queued. The
        // message is captured by value for the same reason.
        if (hub)
            hub->updateDiagnostics([&](Results &s) { s.fixError = message; });
    });
}

// Managers whose repair ended while no hub of theirs was there to show the check.
QList<QPointer<NimboManager>> &pendingChecks()
{
    // One list shared by all hubs. The entries are weak, so a destroyed manager turns into a null
    // entry that runPendingCheck later drops.
    static QList<QPointer<NimboManager>> pending;
    return pending;
}

// Every repair ends the same way: the busy flag comes down and a fresh health check shows the result.
// When the hub that started it is gone (the user changed tabs), the check runs on the hub showing that
// manager now, or on the next one to appear.
void commonEnd(const Hub &hub, const Manager &m)
{
    // The busy mark is cleared before the check starts, so the new rows arrive with no repair
    // shown as running.
    if (hub) {
        hub->updateDiagnostics([](Results &s) { s.fixingItem.reset(); });
        NimboDiagnostics::runHealthCheck(hub.get());
        return;
    }
    if (!m)
        return;
    // Looks for a visible widget that is also a host of the same manager and stops at the first
    // one, so a single check is started.
    for (QWidget *w : QApplication::allWidgets())
        if (auto *other = dynamic_cast<NimboDiagnostics::Host *>(w);
            other && w->isVisible() && other->diagnosticsManager() == m.data()) {
            NimboDiagnostics::runHealthCheck(other);
            return;
        }
    // A manager is queued once at most: two repairs that both end off screen lead to one check
    // when a hub appears.
    for (const QPointer<NimboManager> &p : pendingChecks())
        if (p.data() == m.data())
            return;
    pendingChecks().append(m);
}

// A failure to write the launch agents is swallowed so that the caller's next steps, such as the
// server restart, still take place.
void provisionQuietly(NimboManager *m)
{
    try {
        m->provisionLaunchAgents();
    } catch (...) {
    }
}

QString describe(const std::exception &e) { return QString::fromUtf8(e.what()); }

// Installs one tool, regenerates the launch agents, restarts the server and re-checks.
QCoro::Task<> toolRepairTask(Hub hub, Manager m, bool node)
{
    // The text is copied out of the handler because the exception ends there, while the log and
    // the hub need it later. A failed install does not end the repair: the agents are still
    // regenerated and the server restarted.
    std::optional<QString> error;
    try {
        if (node)
            co_await m->installNode();
        else
            co_await m->installClaude();
    } catch (const std::exception &e) {
        error = describe(e);
    }
    if (!m)
        co_return;
    if (!error) {
        if (node) {
            m->logActivity(QString::fromUtf8("Node.js installed \u2705"));
        } else {
            const QString bin = m->resolveClaudeBin();
            // The path goes into the env file only when the configuration names a repo folder; the
            // log line is written either way.
            if (m->config().nimboRepoDir)
                m->updateEnvValue(QString::fromLatin1("NIMBO_CLAUDE_BIN"), bin, *m->config().nimboRepoDir);
            m->logActivity(QString::fromLatin1("Claude CLI installed at ") + bin + QString::fromUtf8(" \u2705"));
        }
    } else if (node) {
        m->logActivity(QString::fromLatin1("Node.js install failed: ") + *error);
        setFixError(hub, QString::fromLatin1("Node.js: ") + *error);
    } else {
        m->logActivity(QString::fromLatin1("Claude install failed: ") + *error);
        setFixError(hub, QString::fromLatin1("Claude: ") + *error);
    }
    // The agents are regenerated before the server stops, so the delayed start below already works
    // with the new ones.
    provisionQuietly(m);
    m->stopServer();
    // The manager is the timer's context object, so Qt drops the callback if it is destroyed
    // first. That is why startServer can be called here without another test.
    QTimer::singleShot(NimboHubCards::timing().repairRestartMs, m, [hub, m] {
        m->startServer();
        commonEnd(hub, m);
    });
}

QCoro::Task<> browserRepairTask(Hub hub, Manager m)
{
    // With the browser already on disk nothing is installed and the coroutine runs through without
    // waiting; otherwise the launch has to follow a successful install.
    if (QFileInfo::exists(NimboManager::chromiumBinary())) {
        m->launchNimboChrome();
        m->logActivity(QString::fromUtf8("Browser launched \u2705"));
    } else {
        std::optional<QString> error;
        try {
            co_await m->installChromium();
        } catch (const std::exception &e) {
            error = describe(e);
        }
        if (!m)
            co_return;
        if (!error) {
            m->launchNimboChrome();
            m->logActivity(QString::fromUtf8("Browser launched \u2705"));
        } else {
            m->logActivity(QString::fromLatin1("Browser fix failed: ") + *error);
            setFixError(hub, QString::fromLatin1("Browser: ") + *error);
        }
    }
    // Success and failure both end here, so the busy mark comes down in either case.
    QTimer::singleShot(NimboHubCards::timing().browserRepairMs, m, [hub, m] { commonEnd(hub, m); });
}

QCoro::Task<> reinstallTask(Hub hub, Manager m)
{
    co_await m->reinstallServer();
    if (!m)
        co_return;
    QTimer::singleShot(NimboHubCards::timing().reinstallAllEndMs, m, [hub, m] { commonEnd(hub, m); });
}

// Only the log line is shortened; the result shown in the hub keeps the whole message. A passed
// test with 200 characters of output logs the first 50, a failed one the first 80.
QString testResultLine(bool ok, const QString &message)
{
    // Characters as the user sees them: half an emoji would end up in the log, COPY and the export.
    return ok ? QStringLiteral("Test passed: ") + Text::graphemePrefix(message, 50)
              : QStringLiteral("Test failed: ") + Text::graphemePrefix(message, 80);
}

QCoro::Task<> nimboTestTask(Hub hub, Manager m)
{
    NimboServerClient client = m->serverClient();
    const NimboServerReply reply = co_await client.testQuick();
    if (!m)
        co_return;
    NimboDiagnostics::TestResult result;
    QString line;
    // Failure here means that no response came back. The HTTP status is not looked at, so an error
    // status with a JSON object in its body is still read through its "ok" and "error" values.
    const bool failed = !reply.sent() || !reply.http.hasResponse;
    std::optional<QJsonObject> body;
    if (!failed)
        body = jsonObject(reply.http.body);
    if (failed) {
        QString error = errorText(reply);
        if (error.isEmpty())
            error = QString::fromLatin1("Not responding");
        result.ok = false;
        result.message = QString::fromLatin1("Server error: ") + error;
        line = QString::fromLatin1("Test failed: ") + error;
    } else if (body) {
        result.ok = flag(*body, "ok");
        // For a body with "ok" false and "error" set to "timeout" but no "output", the message is
        // "timeout" and the log reads "Test failed: timeout".
        result.message = firstText(*body, "output", "error", QString::fromLatin1("No output"));
        line = testResultLine(result.ok, result.message);
    } else {
        result.ok = false;
        result.message = QString::fromLatin1("Invalid response from server");
        line = QString::fromLatin1("Test failed: invalid response");
    }
    if (hub)
        hub->updateDiagnostics([&](Results &s) {
            s.testRunning = false;
            s.testResult = result;
        });
    // Logged even when the hub is gone, so a test whose view was closed still leaves its outcome
    // in the activity log.
    m->logActivity(line);
}

// Uses the hub without testing it: callers must first have got a manager through managerOf, which
// proves the hub alive. The error of an earlier repair is cleared so it is not taken for this
// one's.
void startRepair(const Hub &hub, const QString &name)
{
    hub->updateDiagnostics([&](Results &s) {
        s.fixingItem = name;
        s.fixError.reset();
    });
}
} // namespace

void NimboDiagnostics::runPendingCheck(Host *hub)
{
    NimboManager *manager = hub ? hub->diagnosticsManager() : nullptr;
    QList<QPointer<NimboManager>> &pending = pendingChecks();
    bool due = false;
    // One pass drops entries of destroyed managers and takes out this hub's own; other live
    // managers stay queued. The check starts only after the pass, when the list is no longer being
    // changed.
    pending.removeIf([&](const QPointer<NimboManager> &p) {
        if (p.isNull())
            return true;
        if (manager && p.data() == manager)
            due = true;
        return p.data() == manager;
    });
    if (due)
        runHealthCheck(hub);
}

void NimboDiagnostics::runHealthCheck(Host *hub)
{
    NimboManager *manager = hub ? hub->diagnosticsManager() : nullptr;
    if (!manager)
        return;
    // Old rows are cleared at once, so results from before a repair are not read as current while
    // the check runs.
    hub->updateDiagnostics([](Results &s) {
        s.healthCheckRunning = true;
        s.healthResults.clear();
    });
    // A QCoro task starts right away and goes on after its returned object is dropped, so nothing
    // has to hold it.
    healthCheckTask(Hub(hub), Manager(manager));
}

// A section that is missing or not an object gives no row, so the list can be shorter than the
// number of known checks. A null manager is accepted and only skips the plist comparison.
QList<NimboDiagnostics::Row> NimboDiagnostics::parseHealthChecks(NimboManager *manager, const QJsonObject &checks)
{
    QList<Row> rows;
    auto section = [&](const char *key) -> std::optional<QJsonObject> {
        const QJsonValue v = checks.value(QLatin1String(key));
        if (!v.isObject())
            return std::nullopt;
        return v.toObject();
    };
    if (const auto node = section("node")) {
        const bool ok = flag(*node, "ok");
        rows.append({QStringLiteral("Node.js"), ok, firstText(*node, "version", "error", QString())});
        const QString path = text(*node, "path");
        if (ok && !path.isEmpty() && manager) {
            QFile plist(NimboManager::launchAgentPath(QString::fromLatin1(NimboManager::serverLabel)));
            if (plist.open(QIODevice::ReadOnly)) {
                const QString content = QString::fromUtf8(plist.readAll());
                // A plain text search: the plist passes if the server's Node path occurs anywhere
                // in it. If the server reports /usr/local/bin/node and the plist names only
                // /opt/node/bin/node, the agents are regenerated. A plist that cannot be opened is
                // left alone.
                if (!content.contains(path)) {
                    manager->logActivity(
                        QString::fromUtf8("Node path mismatch \u2014 plist has wrong path, regenerating with ") + path);
                    provisionQuietly(manager);
                }
            }
        }
    }
    if (const auto claude = section("claude"))
        rows.append({QStringLiteral("Claude CLI"), flag(*claude, "ok"), firstText(*claude, "version", "error", QString())});
    if (const auto spawn = section("claudeSpawn")) {
        const bool ok = flag(*spawn, "ok");
        // The same key is passed twice because this section has just one text to offer before the
        // fallback "failed".
        rows.append({QStringLiteral("Claude -p"), ok,
                     ok ? QStringLiteral("working") : firstText(*spawn, "error", "error", QStringLiteral("failed"))});
    }
    if (const auto chrome = section("chrome"))
        rows.append({QStringLiteral("Browser CDP"), flag(*chrome, "ok"), firstText(*chrome, "browser", "error", QString())});
    if (const auto env = section("env")) {
        const bool ok = flag(*env, "floopToken");
        rows.append({QStringLiteral("Auth Token"), ok, ok ? QStringLiteral("set") : QStringLiteral("missing")});
    }
    if (const auto polling = section("polling")) {
        const bool active = flag(*polling, "active");
        const qint64 n = Json::integer(*polling, QStringLiteral("pollCount"));
        // The count is shown only while polling is active: a pollCount of 12 reads "12 polls", but
        // "not started" when the flag is false.
        rows.append({QStringLiteral("Polling"), active,
                     active ? QString::number(n) + QStringLiteral(" polls") : QStringLiteral("not started")});
    }
    return rows;
}

// Names must match the row names exactly, so renaming a row means changing it here too. The
// returned function holds a Hub, not the raw pointer, because it can be called after the host is
// gone.
std::function<void()> NimboDiagnostics::fixAction(Host *hub, const QString &name)
{
    const Hub view(hub);
    if (name == QLatin1String("Node.js") || name == QLatin1String("Claude CLI") || name == QLatin1String("Claude -p")) {
        const bool node = name == QLatin1String("Node.js");
        return [view, name, node] {
            // The manager is looked up when the repair is started, not when the function is made,
            // so the hub's current one is used.
            NimboManager *m = managerOf(view);
            if (!m)
                return;
            startRepair(view, name);
            toolRepairTask(view, Manager(m), node);
        };
    }
    if (name == QLatin1String("Browser CDP"))
        return [view, name] {
            NimboManager *m = managerOf(view);
            if (!m)
                return;
            startRepair(view, name);
            browserRepairTask(view, Manager(m));
        };
    if (name == QLatin1String("Auth Token"))
        return [view, name] {
            NimboManager *m = managerOf(view);
            if (!m)
                return;
            startRepair(view, name);
            m->provisionNimbo();
            m->logActivity(QStringLiteral("Re-provisioning auth token..."));
            const Manager manager(m);
            QTimer::singleShot(NimboHubCards::timing().tokenRepairMs, m, [view, manager] { commonEnd(view, manager); });
        };
    if (name == QLatin1String("Server") || name == QLatin1String("Polling"))
        return [view, name] {
            NimboManager *m = managerOf(view);
            if (!m)
                return;
            startRepair(view, name);
            m->logActivity(QStringLiteral("Restarting server..."));
            // The sync comes before the delayed start, so the server is started after it has been
            // called. Both timers below use the manager as context and lapse with it.
            m->syncServerIfNeeded();
            const Manager manager(m);
            QTimer::singleShot(NimboHubCards::timing().serverRepairStartMs, m, [view, manager] {
                manager->startServer();
                QTimer::singleShot(NimboHubCards::timing().serverRepairEndMs, manager,
                                   [view, manager] { commonEnd(view, manager); });
            });
        };
    // Rows such as "Server version" end up here. Callers must test the function, since calling an
    // empty std::function throws.
    return {};
}

void NimboDiagnostics::reinstallAll(Host *hub)
{
    NimboManager *m = hub ? hub->diagnosticsManager() : nullptr;
    if (!m)
        return;
    hub->updateDiagnostics([](Results &s) {
        // "all" matches no row name, so it marks the full reinstall apart from a single repair.
        // commonEnd clears it in the same way.
        s.fixingItem = QStringLiteral("all");
        s.fixError.reset();
    });
    m->logActivity(QStringLiteral("Reinstalling everything..."));
    reinstallTask(Hub(hub), Manager(m));
}

void NimboDiagnostics::runNimboTest(Host *hub)
{
    NimboManager *m = hub ? hub->diagnosticsManager() : nullptr;
    if (!m)
        return;
    hub->updateDiagnostics([](Results &s) {
        // Set before the task starts, which takes it down together with the new result. The
        // previous result is removed so it does not stand beside a running test.
        s.testRunning = true;
        s.testResult.reset();
    });
    m->logActivity(QStringLiteral("Running Nimbo test..."));
    nimboTestTask(Hub(hub), Manager(m));
}
