#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace velto {

// The time-outs of the HTTP transfers on one event loop, kept on one timer.
// A transfer on a kept-alive connection sets two time-outs (libcurl's own
// and the idle one) and ends long before either: with a timer each, every
// request armed two timers and cancelled them again, each costing a queued
// handler and often a system call to reset the loop's timer descriptor.
// Here a transfer's time-out is an entry, and the loop's timer is only set
// again when a time-out comes before the one it waits for. It may fire for
// a transfer that has since ended, finds nothing due, and waits for the
// next one. With no entries left it stops waiting, so that a loop with
// nothing else to do still runs dry.
//
// An entry holds its client until the client is called or removes it; the
// entries of a loop go when the loop does. Safe from any thread of the loop.
class HTTPTransferDeadlines : public boost::asio::execution_context::service {
public:
    using Clock = std::chrono::steady_clock;

    // What waits for a time-out. deadlineReached runs on the loop, on
    // whatever thread the timer completes on, after the entry is removed.
    class Client {
    public:
        virtual ~Client() = default;
        virtual void deadlineReached() = 0;

    private:
        friend class HTTPTransferDeadlines;
        std::optional<std::multimap<Clock::time_point, std::shared_ptr<Client>>::iterator> entry_;
    };

    static inline boost::asio::execution_context::id id;

    // The deadlines of the loop `executor` runs on, made on first use.
    static HTTPTransferDeadlines& of(const boost::asio::any_io_executor& executor);

    explicit HTTPTransferDeadlines(boost::asio::execution_context& loop);

    // Sets or moves the time-out of `client` to `when`. `executor` is the
    // client's: the timer runs on the first one given, or on the executor
    // beneath it when that is a strand.
    void set(const std::shared_ptr<Client>& client, Clock::time_point when,
             const boost::asio::any_io_executor& executor);
    // Takes the time-out of `client` away, if it has one.
    void remove(Client& client);

private:
    using Entries = std::multimap<Clock::time_point, std::shared_ptr<Client>>;

    void shutdown() override;
    void armLocked(const boost::asio::any_io_executor& executor);
    void stopWaitingLocked();
    void fired(std::uint64_t generation);

    std::mutex lock_;
    Entries entries_;
    std::optional<boost::asio::steady_timer> timer_;
    // When the pending wait ends (max when none is pending), and which
    // arming it was: a completion of an earlier one is stale.
    Clock::time_point armedFor_ = Clock::time_point::max();
    std::uint64_t generation_ = 0;
    bool shutDown_ = false;
};

}  // namespace velto
