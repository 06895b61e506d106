#pragma once
#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>
#include <type_traits>
#include <utility>

// Encoding, muxing and other long media work runs on the thread pool; callers
// co_await the future, so the GUI thread never blocks on it.
// In a coroutine keep the future in a named variable before awaiting it: GCC 12
// may destroy temporaries of a co_await expression twice.
class AvBackground {
public:
    template <typename Work>
    static QFuture<std::invoke_result_t<Work>> run(Work work)
    {
        return QtConcurrent::run(std::move(work));
    }
};
