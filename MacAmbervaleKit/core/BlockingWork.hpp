#pragma once

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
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
// coroutine runs on must outlive the work it awaits: whoever ends that
// executor's context early waits with waitForResumesOn first.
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
                boost::asio::post(workOn, [job, handler = std::move(handler), resumeOn,
                                           pending = PendingResume(contextOf(resumeOn))]() mutable {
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
                boost::asio::post(workOn, [job, handler = std::move(handler), resumeOn,
                                           pending = PendingResume(contextOf(resumeOn))]() mutable {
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

    // Blocks until no job awaited by a coroutine on that context is still
    // to hand its result back. A context destroyed sooner would have the
    // worker post into freed memory; one stopped but alive only keeps the
    // result queued.
    static void waitForResumesOn(const boost::asio::execution_context& context);

private:
    // Counts a job against the context it resumes on, from the moment it is
    // queued until its worker has posted the result (or the job is dropped).
    class PendingResume {
    public:
        explicit PendingResume(const boost::asio::execution_context* context);
        PendingResume(PendingResume&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}
        PendingResume& operator=(PendingResume&&) = delete;
        ~PendingResume();

    private:
        const boost::asio::execution_context* context_;
    };

    template <class Executor>
    static const boost::asio::execution_context* contextOf(const Executor& executor) {
        return &boost::asio::query(executor, boost::asio::execution::context);
    }
};

}  // namespace velto
