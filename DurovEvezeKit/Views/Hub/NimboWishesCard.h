#pragma once
#include "NimboDispatch.h"

#include <QList>
#include <QPointer>
#include <QStringList>
#include <QWidget>

class DekButton;
class NimboView;
class QLabel;
class QVBoxLayout;

// The agent's own wishes on the home screen: up to 15 rows in the server's
// order, CANCEL ALL while more than one runs, and the expiry note.
class NimboWishesCard : public QWidget {
    Q_OBJECT
public:
    static constexpr int maxRows = 15;
    explicit NimboWishesCard(NimboView *hub, QWidget *parent = nullptr);

    // Replies to messages and chat rooms are not wishes of their own.
    static QList<NimboDispatch> listedWishes(const QList<NimboDispatch> &all);

private:
    void refresh();
    DekButton *row(const NimboDispatch &wish);

    QPointer<NimboView> m_hub;
    QWidget *m_empty = nullptr;
    QVBoxLayout *m_rows = nullptr;
    DekButton *m_cancelAll = nullptr;
    QLabel *m_footer = nullptr;
    QStringList m_shown;
};
