#pragma once
#include <QObject>
#include <deque>
#include <functional>
#include <optional>

// Hands page messages on one at a time, in the order they came, each in a
// later turn of the event loop. A heavy message (hundreds of megabytes of
// text) is prepared on a worker thread; the messages behind it wait for it, so
// the order holds and the GUI thread only ever hands over finished values.
class PageMessageQueue : public QObject {
    Q_OBJECT
public:
    using Delivery = std::function<void()>;

    explicit PageMessageQueue(QObject *parent = nullptr);
    ~PageMessageQueue() override;

    // Runs `delivery` on this object's thread after every earlier message.
    void post(Delivery delivery);
    // Runs `prepare` on a worker thread, then its result like post() would,
    // in this message's place.
    void postPrepared(std::function<Delivery()> prepare);
    // Whether nothing is waiting to be handed on.
    bool isIdle() const { return m_entries.empty(); }

private:
    struct Entry {
        quint64 id = 0;
        std::optional<Delivery> ready;
    };
    void scheduleFlush();
    void flush();

    std::deque<Entry> m_entries;
    quint64 m_nextId = 0;
    bool m_flushScheduled = false;
};
