#include "RecordingList.h"

#include "NimboLibrary.h"

#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <algorithm>
#include <utility>

RecordingList::RecordingList(QScrollArea *scroll)
    : QWidget(nullptr)
    , m_scroll(scroll)
{
    setObjectName(QStringLiteral("recordingsList"));
    m_scroll->setWidget(this);
    setAutoFillBackground(false); // the scroll area turns it on
    connect(m_scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, &RecordingList::realise);
    connect(m_scroll->verticalScrollBar(), &QScrollBar::rangeChanged, this, &RecordingList::realise);
}

void RecordingList::setEmptyWidget(QWidget *widget)
{
    if (m_empty) {
        m_empty->hide();
        m_empty->setParent(nullptr);
        m_empty->deleteLater();
    }
    m_empty = widget;
    if (widget) {
        widget->setParent(this);
        widget->setGeometry(0, 0, width(), widget->sizeHint().height());
        widget->setVisible(m_rows.isEmpty());
    }
}

bool RecordingList::sameCard(const Recording &a, const Recording &b)
{
    return a.id == b.id && a.filename == b.filename && a.date == b.date && a.recovered == b.recovered && a.thumbnailURL == b.thumbnailURL
        && a.transcriptURL == b.transcriptURL && a.folderURL == b.folderURL && a.url == b.url;
}

void RecordingList::setRecordings(const QList<Recording> &recordings, const std::optional<QString> &unfoldedId)
{
    // Only the rows near the view have cards: those are compared with their
    // new rows as they are placed (see realise), so a rescan of thousands of
    // rows does not walk them all.
    // The rows replaced may be the last copy of thousands: freed on a worker.
    NimboLibrary::releaseOffThread(std::exchange(m_rows, recordings));
    m_unfoldedId = unfoldedId;
    m_unfoldedRow = -1;
    if (unfoldedId)
        for (qsizetype i = 0; i < m_rows.size(); ++i)
            if (m_rows.at(i).id == *unfoldedId) {
                m_unfoldedRow = i;
                break;
            }
    if (m_empty)
        m_empty->setVisible(m_rows.isEmpty());
    if (m_rows.isEmpty()) {
        const QStringList all = m_cards.keys();
        for (const QString &id : all)
            dropCard(id);
    }
    measure();
    updateGeometry();
    // The scroll area resizes the list later; make the rows in view now.
    resize(m_scroll->viewport()->width(), std::max(sizeHint().height(), m_scroll->viewport()->height()));
    realise();
}

int RecordingList::cardWidth() const { return std::max(1, width() - 2 * sideMargin); }

void RecordingList::measure()
{
    if (!makeCard || m_rows.isEmpty()) {
        m_unfoldedHeight = 0;
        return;
    }
    const int w = cardWidth();
    // Folded cards all share one height; only the unfolded one is measured for its text.
    if (m_rowHeight <= 0 || m_measuredWidth != w) {
        // constFirst: the rows are shared with the library, and first() would
        // copy all of them to detach.
        const Recording &r = m_rows.constFirst();
        QWidget *probe = currentCard(0);
        if (!probe) {
            // Measured hidden, then kept as the first row's card.
            probe = makeCard(r, m_unfoldedRow == 0);
            adopt(probe);
            probe->hide();
            m_cards.insert(r.id, Card{probe, r, m_unfoldedRow == 0});
        }
        if (m_unfoldedRow != 0) {
            m_rowHeight = probe->hasHeightForWidth() ? probe->heightForWidth(w) : probe->sizeHint().height();
        } else {
            // Folded cards are alike: one made for the height only.
            QWidget *folded = makeCard(r, false);
            adopt(folded);
            folded->hide();
            m_rowHeight = folded->hasHeightForWidth() ? folded->heightForWidth(w) : folded->sizeHint().height();
            delete folded;
        }
        m_measuredWidth = w;
    }
    m_unfoldedHeight = m_rowHeight;
    if (m_unfoldedRow >= 0) {
        const Recording &r = m_rows.at(m_unfoldedRow);
        QWidget *card = currentCard(m_unfoldedRow);
        if (!card) {
            card = makeCard(r, true);
            adopt(card);
            card->hide();
            m_cards.insert(r.id, Card{card, r, true});
        }
        m_unfoldedHeight = std::max(m_rowHeight, card->hasHeightForWidth() ? card->heightForWidth(w)
                                                                           : card->sizeHint().height());
    }
}

int RecordingList::rowTop(qsizetype row) const
{
    int top = edgeMargin + int(row) * (m_rowHeight + spacing);
    if (m_unfoldedRow >= 0 && row > m_unfoldedRow)
        top += m_unfoldedHeight - m_rowHeight;
    return top;
}

QSize RecordingList::sizeHint() const
{
    if (m_rows.isEmpty())
        return QSize(0, m_empty ? m_empty->sizeHint().height() : 0);
    return QSize(0, rowTop(m_rows.size()) - spacing + edgeMargin);
}

void RecordingList::scrollToRow(qsizetype row)
{
    m_scroll->verticalScrollBar()->setValue(rowTop(row) - edgeMargin);
}

void RecordingList::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (m_empty)
        m_empty->setGeometry(0, 0, width(), m_empty->sizeHint().height());
    if (cardWidth() != m_measuredWidth && !m_rows.isEmpty()) {
        measure();
        updateGeometry();
    }
    realise();
}

QWidget *RecordingList::currentCard(qsizetype row)
{
    const Recording &r = m_rows.at(row);
    auto it = m_cards.find(r.id);
    if (it == m_cards.end())
        return nullptr;
    // A card made for an older state of its row goes.
    if (!sameCard(it->recording, r) || it->unfolded != (row == m_unfoldedRow)) {
        dropCard(r.id);
        return nullptr;
    }
    return it->widget;
}

void RecordingList::adopt(QWidget *card)
{
    // A card made inside the list already has its style; moving it would style it again.
    if (card->parentWidget() != this)
        card->setParent(this);
}

void RecordingList::dropCard(const QString &id)
{
    const Card card = m_cards.take(id);
    if (card.widget) {
        // It may hold the button whose click led here: out of the list now, deleted later.
        card.widget->hide();
        card.widget->setObjectName(QString());
        card.widget->setParent(nullptr);
        card.widget->deleteLater();
    }
}

void RecordingList::realise()
{
    if (!makeCard || m_rows.isEmpty())
        return;
    // The rows in view are made now; half a screen above and below is made
    // ahead one card per turn of the event loop, so scrolling shows no gaps and
    // no single turn makes more than a screenful.
    const int viewTop = m_scroll->verticalScrollBar()->value();
    const int viewHeight = std::max(m_scroll->viewport()->height(), 1);
    const int from = viewTop - viewHeight / 2;
    const int to = viewTop + viewHeight + viewHeight / 2;
    const int stride = m_rowHeight + spacing;
    auto rowAt = [&](int y) -> qsizetype {
        // Rows are even except the unfolded one: step from an estimate.
        qsizetype row = std::clamp<qsizetype>((y - edgeMargin) / std::max(stride, 1), 0, m_rows.size() - 1);
        while (row > 0 && rowTop(row) > y)
            --row;
        while (row + 1 < m_rows.size() && rowTop(row + 1) <= y)
            ++row;
        return row;
    };
    const qsizetype first = rowAt(std::max(from, 0));
    const qsizetype last = rowAt(std::max(to, 0));
    const qsizetype shownFirst = rowAt(std::max(viewTop, 0));
    const qsizetype shownLast = rowAt(viewTop + viewHeight);
    QSet<QString> wanted;
    const int w = cardWidth();
    bool ahead = false;
    for (qsizetype i = first; i <= last; ++i) {
        const Recording &r = m_rows.at(i);
        wanted.insert(r.id);
        const bool unfolded = i == m_unfoldedRow;
        QWidget *card = currentCard(i);
        if (!card) {
            if ((i < shownFirst || i > shownLast) && (ahead || !m_fillingAhead)) {
                // Out of view: later, one at a time.
                ahead = true;
                continue;
            }
            card = makeCard(r, unfolded);
            adopt(card);
            m_cards.insert(r.id, Card{card, r, unfolded});
            if (i < shownFirst || i > shownLast)
                ahead = true; // this turn's one card ahead is made
        }
        auto it = m_cards.find(r.id);
        it->widget->setGeometry(sideMargin, rowTop(i), w, unfolded ? m_unfoldedHeight : m_rowHeight);
        it->widget->show();
    }
    m_fillingAhead = false;
    if (ahead && !m_fillQueued) {
        m_fillQueued = true;
        QTimer::singleShot(0, this, [this] {
            m_fillQueued = false;
            m_fillingAhead = true;
            realise();
        });
    }
    QStringList away;
    for (auto it = m_cards.cbegin(); it != m_cards.cend(); ++it)
        if (!wanted.contains(it.key()))
            away.append(it.key());
    for (const QString &id : std::as_const(away))
        dropCard(id);
}
