#pragma once

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <type_traits>

namespace velto {

// Runs a blocking function (a child process, a file tree walk) on a small
// shared pool of worker threads and resumes the awaiting coroutine on its own
// executor, so the main actor keeps serving other connections meanwhile.
// The function's exception is rethrown in the coroutine. The executor the
// coroutine runs on must outlive the work it awaits.
class BlockingWork {
public:
    template <class F>
    static boost::asio::awaitable<std::invoke_result_t<F&>> run(F work) {
        auto workers = pool().get_executor();
        auto awaited = runOn(workers, std::move(work));
        co_return co_await std::move(awaited);
    }

    // The same on an executor of the caller's choosing, for work that must
    // run one job at a time on a thread of its own (the MCP proxy's).
    template <class Executor, class F>
    static boost::asio::awaitable<std::invoke_result_t<F&>> runOn(Executor workOn, F work) {
        using R = std::invoke_result_t<F&>;
        // Shared, and every object below named rather than a temporary in
        // the co_await expression: g++ 12 may destroy such temporaries twice.
        auto job = std::make_shared<F>(std::move(work));
        auto resumeOn = co_await boost::asio::this_coro::executor;
        if constexpr (std::is_void_v<R>) {
            auto initiate = [job, resumeOn, workOn](auto handler) {
                boost::asio::post(workOn, [job, handler = std::move(handler), resumeOn]() mutable {
                    std::exception_ptr error;
                    try {
                        (*job)();
                    } catch (...) {
                        error = std::current_exception();
                    }
                    boost::asio::post(resumeOn, [handler = std::move(handler), error]() mutable {
                        std::move(handler)(error);
                    });
                });
            };
            co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr)>(
                initiate, boost::asio::use_awaitable);
        } else {
            static_assert(std::is_default_constructible_v<R>, "the result stands empty beside an exception");
            auto initiate = [job, resumeOn, workOn](auto handler) {
                boost::asio::post(workOn, [job, handler = std::move(handler), resumeOn]() mutable {
                    std::exception_ptr error;
                    R result{};
                    try {
                        result = (*job)();
                    } catch (...) {
                        error = std::current_exception();
                    }
                    boost::asio::post(resumeOn, [handler = std::move(handler), error,
                                                 result = std::move(result)]() mutable {
                        std::move(handler)(error, std::move(result));
                    });
                });
            };
            co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                           void(std::exception_ptr, R)>(initiate,
                                                                                        boost::asio::use_awaitable);
        }
    }

    // The process-wide workers.
    static boost::asio::thread_pool& pool();
};

}  // namespace velto
