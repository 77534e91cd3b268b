#pragma once

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/device/SimctlService.hpp"
#include "protocol/wire/AmbervaleSimulatorInfo.hpp"

namespace velto {

// The host's cached simulator list, so the input channel and the capacity
// report need not run the simulator tool for every question. The agent
// server owns one for the life of the process and keeps it fresh with the
// refresh loop while it is started.
//
// Everything here belongs to the executor it is given (the main actor): make
// it there with std::make_shared, call it there, destroy it there. A refresh
// keeps the catalog alive until its listing has answered.
class AmbervaleDeviceCatalog : public std::enable_shared_from_this<AmbervaleDeviceCatalog> {
public:
    using Devices = std::vector<AmbervaleSimulatorInfo>;
    // One listing of the devices; may fail. Runs its tool off the main actor.
    using Lister = std::function<boost::asio::awaitable<Devices>()>;

    static constexpr Clock::Duration defaultRefreshInterval = std::chrono::seconds(10);
    // Younger lists answer refreshIfStale from the cache; also the least
    // sleep between two passes of the loop, whatever interval it was given.
    static constexpr Clock::Duration minimumRefreshSpacing = std::chrono::seconds(1);

    // A non-empty initial list counts as refreshed now.
    AmbervaleDeviceCatalog(boost::asio::any_io_executor executor, Clock& clock, Lister lister,
                           Devices initial = {});
    ~AmbervaleDeviceCatalog();
    AmbervaleDeviceCatalog(const AmbervaleDeviceCatalog&) = delete;
    AmbervaleDeviceCatalog& operator=(const AmbervaleDeviceCatalog&) = delete;

    // Later refreshes list this way; a refresh already waiting keeps its own.
    // Later refreshes list through the simulator tool in the host's
    // environment, each on a thread of its own.
    void listThrough(std::shared_ptr<const SimctlService> service);
    // Blocks until every listing started by listThrough has handed its
    // answer to the executor: the executor must outlive that hand-over. At
    // most the rest of one run of the tool per refresh in flight.
    void settle();

    // Replaces any running loop with one that refreshes at once and then
    // every max(interval, minimumRefreshSpacing).
    void start(Clock::Duration interval);
    // Ends the loop, if one runs; a refresh it has in flight still finishes.
    void stop();
    bool isLooping() const { return loop_.has_value(); }

    // Lists the devices afresh and answers the new list; never fails: a
    // failed listing keeps the last list and answers it. A refresh asked for
    // while one runs waits for that one and answers its list, so no caller
    // gets a list older than its question while a listing is under way.
    boost::asio::awaitable<Devices> refresh();
    // The cached list when the last successful refresh is younger than
    // minimumRefreshSpacing, else refresh().
    boost::asio::awaitable<Devices> refreshIfStale();

    // Devices in the state "Booted", whatever its letter case, in list order.
    Devices bootedDevices() const;
    // The first device whose udid equals the argument once both are trimmed
    // and lower-cased; none for an argument that is blank.
    std::optional<AmbervaleSimulatorInfo> device(std::string_view udid) const;

    const Devices& devices() const { return devices_; }
    // When devices() was last replaced by a successful refresh.
    std::optional<Date> refreshedAt() const { return refreshedAt_; }
    // The last failed refresh's description, until a refresh succeeds.
    const std::optional<std::string>& lastError() const { return lastError_; }

    // Called with the new list after a refresh in which a udid or a state
    // changed (or the order did); names and runtimes alone do not count.
    std::function<void(const Devices&)> onChange;

    // Trimmed and lower-cased: how lookups compare udids.
    static std::string normalizedUDID(std::string_view udid);

private:
    struct Listings;
    static boost::asio::awaitable<Devices> listOnOwnThread(std::shared_ptr<const SimctlService> service,
                                                           std::shared_ptr<Listings> listings);
    static boost::asio::awaitable<void> runLoop(std::weak_ptr<AmbervaleDeviceCatalog> catalog, Clock& clock,
                                                Clock::Duration interval, std::stop_token stop);
    boost::asio::awaitable<Devices> awaitRunningRefresh();
    void accept(Devices listed);
    void finishRefresh();

    boost::asio::any_io_executor executor_;
    Clock& clock_;
    Lister lister_;
    Devices devices_;
    std::optional<Date> refreshedAt_;
    // Monotonic twin of refreshedAt_: a wall-clock jump must not make a list
    // look fresh for hours.
    std::optional<Clock::TimePoint> refreshedAtMonotonic_;
    std::optional<std::string> lastError_;
    bool refreshing_ = false;
    // Callers waiting for the running refresh wait on this timer; the refresh
    // cancels it when it is done.
    std::shared_ptr<boost::asio::steady_timer> refreshDone_;
    std::optional<std::stop_source> loop_;
    std::shared_ptr<Listings> listings_;
};

}  // namespace velto
