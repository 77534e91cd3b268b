#pragma once

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>

namespace velto {

// The one thread on which the runtime and every object bound to it live: an
// io_context run by a thread of its own. Other threads never touch that state
// directly; they hand work over with post, dispatch or spawn.
//
// An exception that escapes a posted function or a spawned coroutine is not
// swallowed: it leaves the actor's thread and ends the process like any
// uncaught exception, so the crash guard sees it. Code that expects failures
// catches them itself.
class MainActor {
public:
    using executor_type = boost::asio::io_context::executor_type;

    MainActor();
    ~MainActor();
    MainActor(const MainActor&) = delete;
    MainActor& operator=(const MainActor&) = delete;

    // Starts the thread; does nothing when it already runs. Work posted
    // before start (or after a stop) runs once the actor (re)starts.
    void start();
    // Lets the thread finish the handler it is in and ends it; queued work
    // stays queued. From any thread but the actor's it waits for the thread;
    // on the actor's own thread it only asks it to end.
    void stop();

    bool isRunning() const;
    // Whether the caller runs on the actor's thread.
    bool isCurrent() const;

    boost::asio::io_context& context() { return io_; }
    executor_type executor() { return io_.get_executor(); }

    // Queues f to run on the actor, never inline.
    template <class F>
    void post(F&& f) {
        boost::asio::post(io_, std::forward<F>(f));
    }

    // Runs f inline when the caller is on the actor, else queues it.
    template <class F>
    void dispatch(F&& f) {
        boost::asio::dispatch(io_, std::forward<F>(f));
    }

    // Starts a coroutine on the actor without waiting for it. `make` is a
    // function returning boost::asio::awaitable<T>; it is kept alive with the
    // coroutine, so a lambda's captures stay valid across suspensions.
    template <class Make>
        requires std::is_invocable_v<Make&>
    void spawn(Make&& make) {
        boost::asio::co_spawn(io_, std::forward<Make>(make), rethrowOnActor());
    }
    template <class T>
    void spawn(boost::asio::awaitable<T> task) {
        boost::asio::co_spawn(io_, std::move(task), rethrowOnActor());
    }

    // Starts a coroutine on the actor; its result or exception arrives
    // through the future.
    template <class Make>
        requires std::is_invocable_v<Make&>
    auto submit(Make&& make) {
        return boost::asio::co_spawn(io_, std::forward<Make>(make), boost::asio::use_future);
    }
    template <class T>
    std::future<T> submit(boost::asio::awaitable<T> task) {
        return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
    }

    // Runs a coroutine on the actor and blocks the calling thread until it
    // ends, returning its result or rethrowing its exception. For threads
    // other than the actor's (tests, shutdown); refused on the actor itself,
    // where it could only deadlock, and while the actor is not running.
    template <class Make>
        requires std::is_invocable_v<Make&>
    auto run(Make&& make) {
        requireWaitable();
        return submit(std::forward<Make>(make)).get();
    }
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        requireWaitable();
        return submit(std::move(task)).get();
    }

    // Runs a plain function on the actor and waits for its result, under the
    // same conditions as run.
    template <class F>
    auto call(F&& f) -> std::invoke_result_t<F&> {
        using R = std::invoke_result_t<F&>;
        requireWaitable();
        std::packaged_task<R()> task(std::forward<F>(f));
        auto result = task.get_future();
        boost::asio::post(io_, [&task] { task(); });
        return result.get();
    }

private:
    struct Rethrow {
        void operator()(std::exception_ptr error) const {
            if (error) std::rethrow_exception(error);
        }
        template <class T>
        void operator()(std::exception_ptr error, T&&) const {
            if (error) std::rethrow_exception(error);
        }
    };
    static Rethrow rethrowOnActor() { return {}; }

    void requireWaitable() const;
    void runLoop();

    mutable boost::asio::io_context io_{1};
    std::optional<boost::asio::executor_work_guard<executor_type>> work_;
    mutable std::mutex mutex_;
    std::thread thread_;
};

}  // namespace velto
