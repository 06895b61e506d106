#pragma once
#include "NimboView.h"

#include <QList>
#include <QPointer>
#include <QWidget>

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
// everything, the agent test and its outcome). It re-derives all of it from the
// hub's state and the manager's published state.
class NimboServerCard : public QWidget {
    Q_OBJECT
public:
    static const QStringList &models();

    NimboServerCard(NimboView *hub, QWidget *tokenBanner, QWidget *parent = nullptr);
    void refresh();

private:
    struct FixRow {
        QString name;
        DekButton *button = nullptr;
        QLabel *label = nullptr;
    };
    void rebuildRows(const QList<NimboView::HealthResult> &rows);

    QPointer<NimboView> m_hub;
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
    QList<NimboView::HealthResult> m_shownRows;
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
