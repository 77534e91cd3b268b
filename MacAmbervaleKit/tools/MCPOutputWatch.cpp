#include "MacAmbervaleKit/tools/MCPOutputWatch.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <mutex>
#include <vector>

namespace velto {

namespace asio = boost::asio;

struct MCPOutputWatch::Registration {
    Registration(const asio::any_io_executor& executor, int fd)
        : executor(executor), stream(std::in_place, executor, fd), timer(std::in_place, executor) {}
    // Never closed here, even when the watch's making failed halfway.
    ~Registration() { end(); }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    // Leaves the loop with the descriptor unclosed; the first call only.
    void end() {
        std::lock_guard guard(lock);
        if (!stream) return;
        stream->release();
        stream.reset();
        timer.reset();
    }

    bool live() const {
        std::lock_guard guard(lock);
        return stream.has_value();
    }

    const asio::any_io_executor executor;
    // Held while the registration ends, which the context's teardown and the
    // watch's owner may each do, on their own threads.
    mutable std::mutex lock;
    std::optional<asio::posix::stream_descriptor> stream;
    std::optional<asio::steady_timer> timer;
    // Counts reads, so that a deadline that fired as its read finished
    // cannot cut the next read short.
    std::uint64_t reads = 0;
};

// The registrations of one context, ended when it shuts down: a watch that
// outlives its loop then has nothing left for the reactor to free under it.
// A context shuts its services down newest first, and this one is made after
// the descriptor and timer services of the first registration, so it runs
// while theirs still stand.
class MCPOutputWatch::LoopRegistrations : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit LoopRegistrations(asio::execution_context& context) : service(context) {}

    void add(const std::shared_ptr<Registration>& registration) {
        std::lock_guard guard(lock_);
        std::erase_if(registrations_, [](const auto& weak) { return weak.expired(); });
        registrations_.push_back(registration);
    }

private:
    void shutdown() override {
        std::vector<std::weak_ptr<Registration>> held;
        {
            std::lock_guard guard(lock_);
            held.swap(registrations_);
        }
        for (const auto& weak : held) {
            if (const auto registration = weak.lock()) registration->end();
        }
    }

    std::mutex lock_;
    std::vector<std::weak_ptr<Registration>> registrations_;
};

asio::execution_context::id MCPOutputWatch::LoopRegistrations::id;

MCPOutputWatch::MCPOutputWatch(const asio::any_io_executor& executor, int fd)
    : registration_(std::make_shared<Registration>(executor, fd)) {
    asio::use_service<LoopRegistrations>(asio::query(executor, asio::execution::context)).add(registration_);
}

MCPOutputWatch::~MCPOutputWatch() { registration_->end(); }

bool MCPOutputWatch::watches(const asio::any_io_executor& executor) const {
    return registration_->live() && registration_->executor == executor;
}

asio::awaitable<std::optional<std::size_t>> MCPOutputWatch::read(std::span<char> into,
                                                                 std::chrono::steady_clock::time_point until) {
    const auto registration = registration_;
    const std::uint64_t attempt = ++registration->reads;
    registration->timer->expires_at(until);
    registration->timer->async_wait(
        [weak = std::weak_ptr<Registration>(registration), attempt](boost::system::error_code error) {
            const auto held = weak.lock();
            if (error || !held) return;
            std::lock_guard guard(held->lock);
            if (held->reads != attempt || !held->stream) return;
            boost::system::error_code ignored;
            held->stream->cancel(ignored);
        });
    boost::system::error_code error;
    const std::size_t got = co_await registration->stream->async_read_some(
        asio::buffer(into.data(), into.size()), asio::redirect_error(asio::use_awaitable, error));
    registration->timer->cancel();
    if (error == asio::error::operation_aborted) co_return std::nullopt;
    // A failed read ends the output for its reader as its end does.
    co_return error ? 0 : got;
}

void MCPOutputWatch::cancelRead() {
    std::lock_guard guard(registration_->lock);
    if (!registration_->stream) return;
    boost::system::error_code ignored;
    registration_->stream->cancel(ignored);
}

}  // namespace velto
