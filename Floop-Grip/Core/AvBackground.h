#pragma once
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <type_traits>
#include <utility>

// Encoding, muxing and other long media work runs on the thread pool and is
// awaited, so the GUI thread never blocks on it.
class AvBackground {
public:
    template <typename Work>
    static QCoro::Task<std::invoke_result_t<Work>> run(Work work)
    {
        if constexpr (std::is_void_v<std::invoke_result_t<Work>>)
            co_await QtConcurrent::run(std::move(work));
        else
            co_return co_await QtConcurrent::run(std::move(work));
    }
};
