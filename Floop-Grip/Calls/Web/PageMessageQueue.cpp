/*
 * Keeps a line of deliveries and runs the front one from a queued flush. A message still being
 * prepared holds its place as an empty entry, which a worker's result later fills by id. flush()
 * stops at an empty front entry, so whatever stands behind it waits.
 */
#include "PageMessageQueue.h"

#include "AvBackground.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThreadPool>

PageMessageQueue::PageMessageQueue(QObject *parent)
    : QObject(parent)
{
}

PageMessageQueue::~PageMessageQueue() = default;

void PageMessageQueue::post(Delivery delivery)
{
    m_entries.push_back(Entry{++m_nextId, std::move(delivery)});
    scheduleFlush();
}

void PageMessageQueue::postPrepared(std::function<Delivery()> prepare)
{
    const quint64 id = ++m_nextId;
    m_entries.push_back(Entry{id, std::nullopt});
    QPointer<PageMessageQueue> self(this);
    AvBackground::pool()->start([self, id, prepare = std::move(prepare)] {
        Delivery delivery = prepare();
        // Goes through the application object, since this queue may be gone when the worker
        // finishes; `self` is tested only once the call runs there.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, id, delivery = std::move(delivery)]() mutable {
                if (!self)
                    return;
                for (Entry &entry : self->m_entries) {
                    // Matched by id, not position: entries ahead may have been popped meanwhile.
                    if (entry.id == id) {
                        entry.ready = std::move(delivery);
                        break;
                    }
                }
                self->scheduleFlush();
            },
            Qt::QueuedConnection);
    });
}

void PageMessageQueue::scheduleFlush()
{
    if (m_flushScheduled)
        return;
    m_flushScheduled = true;
    QMetaObject::invokeMethod(this, &PageMessageQueue::flush, Qt::QueuedConnection);
}

void PageMessageQueue::flush()
{
    // Cleared first, so a post() made inside the delivery can schedule the next flush.
    m_flushScheduled = false;
    QPointer<PageMessageQueue> self(this);
    // One message per turn, so a handler that takes a while still lets the
    // window repaint between messages.
    if (m_entries.empty() || !m_entries.front().ready)
        return;
    Delivery delivery = std::move(*m_entries.front().ready);
    m_entries.pop_front();
    if (delivery)
        delivery();
    // The delivery may have destroyed this queue, so `self` is tested before any member is read.
    if (self && !m_entries.empty() && m_entries.front().ready)
        scheduleFlush();
}
