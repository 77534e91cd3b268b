#pragma once

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace velto {

// The outcome of one token refresh, which any number of requests await. A
// waiter that arrives after the end gets the outcome at once; every waiter
// resumes on its own executor, never inside finish().
class CloudRefreshTask {
public:
    // Records the outcome (none: success) and resumes the waiters. Once only.
    void finish(std::exception_ptr error) {
        std::vector<std::function<void(std::exception_ptr)>> waiters;
        {
            std::lock_guard lock(mutex_);
            done_ = true;
            error_ = error;
            waiters.swap(waiters_);
        }
        for (auto& resume : waiters) resume(error);
    }

    // Returns when the refresh has ended; rethrows its error.
    boost::asio::awaitable<void> wait() {
        auto initiate = [this](auto handler) {
            using Handler = decltype(handler);
            auto held = std::make_shared<Handler>(std::move(handler));
            // The waiter's executor counts the wait as outstanding work, so
            // its event loop does not run dry while the refresh goes on.
            auto executor = boost::asio::prefer(boost::asio::get_associated_executor(*held),
                                                boost::asio::execution::outstanding_work.tracked);
            auto resume = [held, executor](std::exception_ptr error) {
                boost::asio::post(executor, [held, error]() mutable { std::move (*held)(error); });
            };
            std::unique_lock lock(mutex_);
            if (done_) {
                const std::exception_ptr error = error_;
                lock.unlock();
                resume(error);
                return;
            }
            waiters_.push_back(std::move(resume));
        };
        // Named, not a temporary of the co_await: g++ 12 may destroy those twice.
        auto ended = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr)>(
            initiate, boost::asio::use_awaitable);
        co_await std::move(ended);
    }

private:
    std::mutex mutex_;
    bool done_ = false;
    std::exception_ptr error_;
    std::vector<std::function<void(std::exception_ptr)>> waiters_;
};

}  // namespace velto
