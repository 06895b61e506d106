#pragma once
#include "NimboDiagnostics.h"
#include "NimboServerStatus.h"

#include <QList>
#include <QStringList>
#include <QWidget>
#include <optional>

class DekBox;
class DekButton;
class DekClampedText;
class DekSpinner;
class DekSymbol;
class QHBoxLayout;
class QLabel;
class QVBoxLayout;

// The server card of the hub's settings page: state, version and counters, the
// model choice, start/stop and restart, the token banner the hub hands over, and
// the diagnostics (rows with repairs, the last repair error, reinstall
// everything, the agent test and its outcome). It shows the state the hub hands
// it and reports every tap to the hub.
class NimboServerCard : public QWidget {
    Q_OBJECT
public:
    struct State {
        NimboServerStatus status;
        // The server's own version; empty until it named one.
        QString version;
        QString selectedModel;
        // The labelled server action under way ("stopping", "syncing", "starting").
        std::optional<QString> serverAction;
        NimboDiagnostics::Results diagnostics;
        // The failing health rows that have a one-step repair.
        QStringList repairable;
        // The manager runs a setup, perhaps one an earlier hub started.
        bool installingServer = false;
    };

    static const QStringList &models();

    // `tokenBanner` is the hub's token-expired banner, placed between the controls and the diagnostics.
    explicit NimboServerCard(QWidget *tokenBanner, QWidget *parent = nullptr);
    void setState(const State &state);

signals:
    void modelChosen(const QString &model);
    void startStopRequested();
    void restartRequested();
    void diagnosticsRequested();
    void fixRequested(const QString &row);
    void reinstallAllRequested();
    void testRequested();

private:
    struct FixRow {
        QString name;
        DekButton *button = nullptr;
        QLabel *label = nullptr;
    };
    void rebuildRows(const QList<NimboDiagnostics::Row> &rows, const QStringList &repairable);

    QLabel *m_version = nullptr;
    QList<QPair<DekButton *, QLabel *>> m_modelOptions;
    QLabel *m_stateWord = nullptr;
    QWidget *m_actionRow = nullptr;
    QLabel *m_actionLabel = nullptr;
    QLabel *m_counters = nullptr;
    QWidget *m_controls = nullptr;
    DekButton *m_startStop = nullptr;
    QLabel *m_startStopLabel = nullptr;
    DekButton *m_restart = nullptr;
    DekButton *m_diagnostics = nullptr;
    QLabel *m_diagnosticsLabel = nullptr;
    QWidget *m_group = nullptr;
    QVBoxLayout *m_rows = nullptr;
    QList<FixRow> m_fixRows;
    QList<NimboDiagnostics::Row> m_shownRows;
    QStringList m_shownRepairable;
    bool m_rowsShown = false;
    DekBox *m_fixErrorBox = nullptr;
    QLabel *m_fixError = nullptr;
    DekButton *m_reinstallAll = nullptr;
    DekSpinner *m_reinstallSpinner = nullptr;
    QLabel *m_reinstallLabel = nullptr;
    DekButton *m_test = nullptr;
    DekSpinner *m_testSpinner = nullptr;
    DekSymbol *m_testSymbol = nullptr;
    QLabel *m_testLabel = nullptr;
    QWidget *m_outcome = nullptr;
    DekSymbol *m_outcomeSymbol = nullptr;
    DekClampedText *m_outcomeText = nullptr;
};
