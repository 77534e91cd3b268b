#include "MacAmbervaleKit/core/Clock.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <future>
#include <thread>

namespace velto {
namespace {

using Timer = boost::asio::steady_timer;

// Cancelling a timer must happen on the timer's executor; stop requests and
// manual wakes come from other threads.
void cancelOn(const boost::asio::any_io_executor& executor, std::weak_ptr<Timer> timer) {
    boost::asio::post(executor, [timer = std::move(timer)] {
        if (auto alive = timer.lock()) alive->cancel();
    });
}

}  // namespace

// --- SystemClock -----------------------------------------------------------

Clock::TimePoint SystemClock::now() const { return std::chrono::steady_clock::now(); }

Date SystemClock::date() const { return std::chrono::system_clock::now(); }

boost::asio::awaitable<bool> SystemClock::sleep(Duration duration, std::stop_token stop) {
    if (stop.stop_requested()) co_return false;
    if (duration <= Duration::zero()) co_return true;
    auto executor = co_await boost::asio::this_coro::executor;
    auto timer = std::make_shared<Timer>(executor, duration);
    std::stop_callback onStop(stop, [executor, weak = std::weak_ptr<Timer>(timer)] { cancelOn(executor, weak); });
    boost::system::error_code ignored;
    co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    co_return !stop.stop_requested();
}

// The sleep is a coroutine; a private io_context lets this thread wait for
// it, whether the clock is the system's or a test's manual one.
void Clock::pause(Duration duration) {
    if (duration <= Duration::zero()) return;
    boost::asio::io_context waiting;
    boost::asio::co_spawn(waiting, sleep(duration), boost::asio::detached);
    waiting.run();
}

// Never destroyed: threads that outlive the exit's destructors (the memory
// trim's, which waits on this clock) must not find a half-destroyed clock.
SystemClock& SystemClock::shared() {
    static SystemClock* clock = new SystemClock();
    return *clock;
}

// --- ManualClock -----------------------------------------------------------

struct ManualClock::Sleeper {
    TimePoint wakeTime;
    std::uint64_t order = 0;
    boost::asio::any_io_executor executor;
    std::thread::id thread;
    std::weak_ptr<Timer> timer;
    // Both decided under State::mutex by whoever ends the sleep first.
    bool finished = false;
    bool woken = false;
};

struct ManualClock::State {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    TimePoint start;
    TimePoint now;
    Date startDate;
    std::uint64_t nextOrder = 0;
    std::vector<std::shared_ptr<Sleeper>> sleepers;

    // Ends a sleep; answers false when it had already ended. Caller holds mutex.
    bool finish(const std::shared_ptr<Sleeper>& sleeper, bool woken) {
        if (sleeper->finished) return false;
        sleeper->finished = true;
        sleeper->woken = woken;
        std::erase(sleepers, sleeper);
        return true;
    }
};

ManualClock::ManualClock(Date startDate) : state_(std::make_shared<State>()) {
    state_->start = TimePoint(std::chrono::hours(24));
    state_->now = state_->start;
    state_->startDate = startDate;
}

ManualClock::~ManualClock() = default;

Date ManualClock::defaultStartDate() {
    using namespace std::chrono;
    return sys_days(year(2026) / January / 1);
}

Clock::TimePoint ManualClock::now() const {
    std::lock_guard lock(state_->mutex);
    return state_->now;
}

Date ManualClock::date() const {
    std::lock_guard lock(state_->mutex);
    return state_->startDate + std::chrono::duration_cast<Date::duration>(state_->now - state_->start);
}

boost::asio::awaitable<bool> ManualClock::sleep(Duration duration, std::stop_token stop) {
    if (stop.stop_requested()) co_return false;
    if (duration <= Duration::zero()) co_return true;
    auto state = state_;
    auto executor = co_await boost::asio::this_coro::executor;
    auto timer = std::make_shared<Timer>(executor, Timer::time_point::max());
    auto sleeper = std::make_shared<Sleeper>();
    {
        std::lock_guard lock(state->mutex);
        sleeper->wakeTime = state->now + duration;
        sleeper->order = state->nextOrder++;
        sleeper->executor = executor;
        sleeper->thread = std::this_thread::get_id();
        sleeper->timer = timer;
        state->sleepers.push_back(sleeper);
    }
    state->changed.notify_all();

    // A coroutine destroyed while asleep (its executor shut down) must not
    // stay listed, or advance would post to an executor that is gone.
    struct Unlist {
        std::shared_ptr<State> state;
        std::shared_ptr<Sleeper> sleeper;
        ~Unlist() {
            {
                std::lock_guard lock(state->mutex);
                state->finish(sleeper, sleeper->woken);
            }
            state->changed.notify_all();
        }
    } unlist{state, sleeper};

    std::stop_callback onStop(stop, [state, sleeper] {
        bool ended;
        {
            std::lock_guard lock(state->mutex);
            ended = state->finish(sleeper, false);
        }
        if (!ended) return;
        state->changed.notify_all();
        cancelOn(sleeper->executor, sleeper->timer);
    });

    boost::system::error_code ignored;
    co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    std::lock_guard lock(state->mutex);
    co_return sleeper->woken;
}

void ManualClock::advance(Duration duration) {
    duration = std::max(duration, Duration::zero());
    TimePoint target;
    {
        std::lock_guard lock(state_->mutex);
        target = state_->now + duration;
    }
    for (;;) {
        std::shared_ptr<Sleeper> due;
        {
            std::lock_guard lock(state_->mutex);
            auto earliest = std::min_element(state_->sleepers.begin(), state_->sleepers.end(),
                                             [](const auto& a, const auto& b) {
                                                 if (a->wakeTime != b->wakeTime) return a->wakeTime < b->wakeTime;
                                                 return a->order < b->order;
                                             });
            if (earliest == state_->sleepers.end() || (*earliest)->wakeTime > target) {
                state_->now = std::max(state_->now, target);
                break;
            }
            due = *earliest;
            state_->now = std::max(state_->now, due->wakeTime);
            state_->finish(due, true);
        }
        state_->changed.notify_all();
        wake(due, true);
    }
    state_->changed.notify_all();
}

void ManualClock::wake(const std::shared_ptr<Sleeper>& sleeper, bool waitForResumption) {
    // On the sleeper's own thread nothing can run until the caller returns,
    // so waiting there would only deadlock.
    if (!waitForResumption || sleeper->thread == std::this_thread::get_id()) {
        cancelOn(sleeper->executor, sleeper->timer);
        return;
    }
    // The timer's completion is queued when cancel runs; a marker queued
    // right after it runs once the woken coroutine has reached its next
    // suspension.
    auto resumed = std::make_shared<std::promise<void>>();
    auto future = resumed->get_future();
    boost::asio::post(sleeper->executor, [executor = sleeper->executor, timer = sleeper->timer, resumed] {
        if (auto alive = timer.lock()) alive->cancel();
        boost::asio::post(executor, [resumed] { resumed->set_value(); });
    });
    // Bounded so that a test whose executor is not running fails on its own
    // assertions instead of hanging here.
    future.wait_for(std::chrono::seconds(10));
}

std::size_t ManualClock::sleeperCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->sleepers.size();
}

std::optional<Clock::TimePoint> ManualClock::nextWakeTime() const {
    std::lock_guard lock(state_->mutex);
    if (state_->sleepers.empty()) return std::nullopt;
    TimePoint earliest = TimePoint::max();
    for (const auto& sleeper : state_->sleepers) earliest = std::min(earliest, sleeper->wakeTime);
    return earliest;
}

bool ManualClock::waitForSleepers(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return state_->sleepers.size() >= count; });
}

}  // namespace velto
