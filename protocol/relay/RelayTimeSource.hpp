#pragma once

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <stop_token>

namespace velto {

// The time the relay's timers read, given by the owner: the host's clock in
// production, a manual one in tests, so deadlines and back-off are driven
// without waiting. `sleep` runs on the caller's executor and answers false
// when `stop` was requested first.
struct RelayTimeSource {
    using Duration = std::chrono::steady_clock::duration;
    using TimePoint = std::chrono::steady_clock::time_point;

    std::function<TimePoint()> now;
    std::function<boost::asio::awaitable<bool>(Duration, std::stop_token)> sleep;
};

}  // namespace velto
