#pragma once
#include <QJsonObject>
#include <QList>
#include <QString>
#include <functional>
#include <optional>

class NimboManager;

// The agent diagnostics behind the server card: the health check (with the
// status route as fallback), one-step repairs, the full reinstall and the quick
// agent test. Results go to the view that started them; scheduled steps and
// tasks run to their end also when that view goes away.
class NimboDiagnostics {
public:
    struct Row {
        QString name;
        bool ok = false;
        QString detail;
    };
    struct TestResult {
        bool ok = false;
        QString message;
    };
    // What the diagnostics report, as their host keeps it.
    struct Results {
        bool healthCheckRunning = false;
        QList<Row> healthResults;
        std::optional<QString> fixingItem;
        bool testRunning = false;
        std::optional<TestResult> testResult;
        std::optional<QString> fixError;
    };

    // The view the diagnostics run for. It must also be a QObject: reports stop
    // once it is destroyed.
    class Host {
    public:
        virtual ~Host() = default;
        virtual NimboManager *diagnosticsManager() const = 0;
        // One write of the results; the host shows them once it is done.
        virtual void updateDiagnostics(const std::function<void(Results &)> &change) = 0;
    };

    static void runHealthCheck(Host *hub);
    // Runs the closing health check of a repair that ended while no hub of the
    // same manager was on screen, when there is one.
    static void runPendingCheck(Host *hub);
    // The rows of a health reply's "checks" object; may regenerate the launch agents
    // when the server's Node.js differs from the one they start.
    static QList<Row> parseHealthChecks(NimboManager *manager, const QJsonObject &checks);
    // The repair of a row, or an empty function when the row has none.
    static std::function<void()> fixAction(Host *hub, const QString &name);
    static void reinstallAll(Host *hub);
    static void runNimboTest(Host *hub);
};
