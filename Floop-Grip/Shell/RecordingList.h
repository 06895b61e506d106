#pragma once
#include "Recording.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

class QScrollArea;

// The body of the library's scrolling list. It knows every row but makes a
// card only for the rows in (or near) view, so a library of thousands costs
// what a screenful costs; on a new list, cards whose recording did not change
// stay as they are and only move.
class RecordingList : public QWidget {
    Q_OBJECT
public:
    // Becomes the scroll area's widget.
    explicit RecordingList(QScrollArea *scroll);

    // Makes the card of one row; `unfolded` for the row whose transcript shows.
    std::function<QWidget *(const Recording &recording, bool unfolded)> makeCard;
    // Shown in place of the rows when there are none (owned by the list).
    void setEmptyWidget(QWidget *widget);

    void setRecordings(const QList<Recording> &recordings, const std::optional<QString> &unfoldedId);
    qsizetype rowCount() const { return m_rows.size(); }
    // The card of a row while it is made, else null.
    QWidget *cardFor(const QString &id) const { return m_cards.value(id).widget; }
    // The top of a row in the list's coordinates.
    int rowTop(qsizetype row) const;
    void scrollToRow(qsizetype row);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    static constexpr int sideMargin = 14;
    static constexpr int edgeMargin = 8;
    static constexpr int spacing = 6;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    struct Card {
        QWidget *widget = nullptr;
        Recording recording;
        bool unfolded = false;
    };
    static bool sameCard(const Recording &a, const Recording &b);
    void measure();
    void realise();
    // The card of a row if it shows the row as it is now; a stale one is dropped.
    QWidget *currentCard(qsizetype row);
    void adopt(QWidget *card);
    void dropCard(const QString &id);
    int cardWidth() const;

    QScrollArea *m_scroll;
    QList<Recording> m_rows;
    std::optional<QString> m_unfoldedId;
    qsizetype m_unfoldedRow = -1;
    int m_rowHeight = 0;      // a folded card
    int m_unfoldedHeight = 0; // the unfolded card at the current width
    int m_measuredWidth = -1;
    QHash<QString, Card> m_cards;
    QPointer<QWidget> m_empty;
    bool m_fillQueued = false;   // a turn that makes a card ahead is queued
    bool m_fillingAhead = false; // this turn may make one card out of view
};
