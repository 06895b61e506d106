#pragma once
#include <QCoreApplication>
#include <QFuture>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <type_traits>
#include <utility>

// Encoding, muxing, transcription and other long media work runs on a thread
// pool of its own; callers co_await the future, so the GUI thread never blocks
// on it.
// In a coroutine keep the future in a named variable before awaiting it: GCC 12
// may destroy temporaries of a co_await expression twice.
class AvBackground {
public:
    // Not the global pool: Qt draws and converts large pictures in slices on
    // the global pool and waits for them on the GUI thread, so a job of many
    // seconds queued there (on two cores the pool has two threads) holds every
    // repaint of the program until it ends.
    static QThreadPool *pool()
    {
        static QThreadPool *const media = [] {
            static QThreadPool owned;
            owned.setMaxThreadCount(std::max(2, QThread::idealThreadCount()));
            // Jobs still running at exit use libraries and tables that are
            // static too: wait for them while the application object goes, as
            // Qt does for its global pool, before static objects are destroyed.
            qAddPostRoutine([] { owned.waitForDone(); });
            return &owned;
        }();
        return media;
    }

    template <typename Work>
    static QFuture<std::invoke_result_t<Work>> run(Work work)
    {
        return QtConcurrent::run(pool(), std::move(work));
    }
};
