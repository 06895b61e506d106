#pragma once
#include "NimboView.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <functional>

class NimboManager;

// The agent diagnostics behind the server card: the health check (with the
// status route as fallback), one-step repairs, the full reinstall and the quick
// agent test. Results go into the hub's state; scheduled steps and tasks run to
// their end also when the hub goes away.
class NimboDiagnostics {
public:
    using Row = NimboView::HealthResult;

    static void runHealthCheck(NimboView *hub);
    // Runs the closing health check of a repair that ended while no hub of the
    // same manager was on screen, when there is one.
    static void runPendingCheck(NimboView *hub);
    // The rows of a health reply's "checks" object; may regenerate the launch agents
    // when the server's Node.js differs from the one they start.
    static QList<Row> parseHealthChecks(NimboManager *manager, const QJsonObject &checks);
    // The repair of a row, or an empty function when the row has none.
    static std::function<void()> fixAction(NimboView *hub, const QString &name);
    static void reinstallAll(NimboView *hub);
    static void runNimboTest(NimboView *hub);
};
