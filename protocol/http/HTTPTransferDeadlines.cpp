#include "protocol/http/HTTPTransferDeadlines.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>

#include <typeinfo>
#include <vector>

namespace velto {
namespace {

// The executor a strand runs on, else the executor itself. The timer's
// handler only takes the lock and hands each due transfer to its own
// strand, so it need not queue behind the work of the transfer that first
// armed it.
template <class Strand>
bool innerOf(const boost::asio::any_io_executor& executor, boost::asio::any_io_executor& inner) {
    // By type name: this Boost's target<T>() casts without looking.
    if (executor.target_type() != typeid(Strand)) return false;
    inner = executor.target<Strand>()->get_inner_executor();
    return true;
}

boost::asio::any_io_executor unserialized(const boost::asio::any_io_executor& executor) {
    boost::asio::any_io_executor inner;
    if (innerOf<boost::asio::strand<boost::asio::any_io_executor>>(executor, inner) ||
        innerOf<boost::asio::strand<boost::asio::io_context::executor_type>>(executor, inner)) {
        return inner;
    }
    return executor;
}

}  // namespace

HTTPTransferDeadlines& HTTPTransferDeadlines::of(const boost::asio::any_io_executor& executor) {
    auto& loop = boost::asio::query(executor, boost::asio::execution::context);
    if (!boost::asio::has_service<HTTPTransferDeadlines>(loop)) {
        // The loop's reactor is made first, so that it is still there when
        // this service shuts down and lets go of the transfers it holds:
        // services shut down newest first.
        boost::asio::steady_timer makesTheReactor(executor);
    }
    return boost::asio::use_service<HTTPTransferDeadlines>(loop);
}

HTTPTransferDeadlines::HTTPTransferDeadlines(boost::asio::execution_context& loop) : service(loop) {}

void HTTPTransferDeadlines::set(const std::shared_ptr<Client>& client, Clock::time_point when,
                                const boost::asio::any_io_executor& executor) {
    std::lock_guard hold(lock_);
    if (shutDown_) return;
    if (client->entry_) {
        if ((*client->entry_)->first == when) return;
        // The node moves to its new place; nothing is allocated again.
        auto node = entries_.extract(*client->entry_);
        node.key() = when;
        client->entry_ = entries_.insert(std::move(node));
    } else {
        client->entry_ = entries_.emplace(when, client);
    }
    if (when < armedFor_) armLocked(executor);
}

void HTTPTransferDeadlines::remove(Client& client) {
    std::shared_ptr<Client> released;
    {
        std::lock_guard hold(lock_);
        if (!client.entry_) return;
        released = std::move((*client.entry_)->second);
        entries_.erase(*client.entry_);
        client.entry_.reset();
        if (entries_.empty()) stopWaitingLocked();
    }
    // The client may go with its entry: never under the lock.
}

// The timer takes the loop's executor from the transfer that first needs
// it, without counting as work of its own: its waits are the transfers'.
void HTTPTransferDeadlines::armLocked(const boost::asio::any_io_executor& executor) {
    if (!timer_) {
        timer_.emplace(
            boost::asio::prefer(unserialized(executor), boost::asio::execution::outstanding_work.untracked));
    }
    const Clock::time_point when = entries_.begin()->first;
    timer_->expires_at(when);
    armedFor_ = when;
    const std::uint64_t generation = ++generation_;
    timer_->async_wait([this, generation](boost::system::error_code error) {
        if (!error) fired(generation);
    });
}

void HTTPTransferDeadlines::stopWaitingLocked() {
    if (armedFor_ == Clock::time_point::max()) return;
    ++generation_;
    armedFor_ = Clock::time_point::max();
    timer_->cancel();
}

void HTTPTransferDeadlines::fired(std::uint64_t generation) {
    std::vector<std::shared_ptr<Client>> due;
    {
        std::lock_guard hold(lock_);
        if (generation != generation_ || shutDown_) return;
        armedFor_ = Clock::time_point::max();
        const auto now = Clock::now();
        while (!entries_.empty() && entries_.begin()->first <= now) {
            auto first = entries_.begin();
            first->second->entry_.reset();
            due.push_back(std::move(first->second));
            entries_.erase(first);
        }
    }
    for (const auto& client : due) client->deadlineReached();
    std::lock_guard hold(lock_);
    // Clients called above may have set new time-outs, and armed for them.
    if (!shutDown_ && !entries_.empty() && entries_.begin()->first < armedFor_) armLocked(timer_->get_executor());
}

// The loop is going: its transfers go with it, before its reactor does.
void HTTPTransferDeadlines::shutdown() {
    Entries released;
    {
        std::lock_guard hold(lock_);
        shutDown_ = true;
        for (auto& [when, client] : entries_) client->entry_.reset();
        released.swap(entries_);
        armedFor_ = Clock::time_point::max();
    }
    released.clear();
    timer_.reset();
}

}  // namespace velto
