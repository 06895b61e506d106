#pragma once
#include "NimboDispatch.h"

#include <QList>
#include <QStringList>
#include <QWidget>

class DekButton;
class QLabel;
class QVBoxLayout;

// The agent's own wishes on the home screen: up to 15 rows in the server's
// order, CANCEL ALL while more than one runs, and the expiry note.
class NimboWishesCard : public QWidget {
    Q_OBJECT
public:
    static constexpr int maxRows = 15;
    struct State {
        // Every wish the agent reports, in the server's order.
        QList<NimboDispatch> wishes;
        // How many wishes run now.
        qsizetype runningCount = 0;
    };

    explicit NimboWishesCard(const State &state, QWidget *parent = nullptr);
    void setState(const State &state);

    // Replies to messages and chat rooms are not wishes of their own.
    static QList<NimboDispatch> listedWishes(const QList<NimboDispatch> &all);

signals:
    void wishChosen(const NimboDispatch &wish);
    void cancelAllRequested();

private:
    void refresh();
    DekButton *row(const NimboDispatch &wish);

    State m_state;
    QWidget *m_empty = nullptr;
    QVBoxLayout *m_rows = nullptr;
    DekButton *m_cancelAll = nullptr;
    QLabel *m_footer = nullptr;
    QStringList m_shown;
};
