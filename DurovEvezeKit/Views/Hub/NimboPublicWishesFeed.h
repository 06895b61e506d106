#pragma once
#include "NimboFloop.h"

#include <QDateTime>
#include <QList>
#include <QSet>
#include <QUrl>
#include <QWidget>

class DekButton;
class QVBoxLayout;

// The Public tab: recent public floops of other users as cards, each with a
// claim button that hands the floop to the local agent as a wish.
class NimboPublicWishesFeed : public QWidget {
    Q_OBJECT
public:
    // Time from a claim to the last look for its wish (the hub looks); tests pass a short one.
    struct Timing {
        // How long a claim waits for the refreshed wish list to hold its wish.
        int claimWaitMs = 15000;
    };
    static Timing &timing();

    struct State {
        bool loading = false;
        QList<NimboFloop> wishes;
        // Floops claimed here whose wish the platform does not list as dispatched yet.
        QSet<QString> claimedClipIds;
    };

    explicit NimboPublicWishesFeed(const State &state, QWidget *parent = nullptr);
    void setState(const State &state);

    // "now", "<n>m ago", "<n>h ago" or "<n>d ago"; text that is no internet date-time comes back unchanged.
    static QString formatPublicTime(const QString &postedAt, const QDateTime &now = QDateTime::currentDateTimeUtc());
    // The first 120 characters as the user sees them, with "..." when there was more.
    static QString transcriptExcerpt(const QString &transcript);

signals:
    void refreshRequested();
    // The floop's watch page (a web address).
    void watchRequested(const QUrl &url);
    void claimRequested(const NimboFloop &floop);

private:
    void refresh();
    QWidget *publicWishCard(const NimboFloop &floop);
    void setClaimed(QWidget *card, bool claimed);

    State m_state;
    QWidget *m_loading = nullptr;
    QWidget *m_empty = nullptr;
    QWidget *m_list = nullptr;
    QVBoxLayout *m_cards = nullptr;
    QList<NimboFloop> m_shown;
};
