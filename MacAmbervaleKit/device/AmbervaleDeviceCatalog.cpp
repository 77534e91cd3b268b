#include "MacAmbervaleKit/device/AmbervaleDeviceCatalog.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <exception>
#include <iterator>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

// Only the udids and their states matter to the catalog's readers: a new
// name or runtime alone is no news.
bool differs(const AmbervaleDeviceCatalog::Devices& before, const AmbervaleDeviceCatalog::Devices& after) {
    return !std::equal(before.begin(), before.end(), after.begin(), after.end(), [](const auto& a, const auto& b) {
        return a.udid == b.udid && a.state == b.state;
    });
}

}  // namespace

struct AmbervaleDeviceCatalog::Listings {
    std::mutex mutex;
    std::condition_variable settled;
    int running = 0;
};

AmbervaleDeviceCatalog::AmbervaleDeviceCatalog(boost::asio::any_io_executor executor, Clock& clock, Lister lister,
                                               Devices initial)
    : executor_(std::move(executor)),
      clock_(clock),
      lister_(std::move(lister)),
      devices_(std::move(initial)),
      listings_(std::make_shared<Listings>()) {
    if (!devices_.empty()) {
        refreshedAt_ = clock_.date();
        refreshedAtMonotonic_ = clock_.now();
    }
}

// Nobody could end the loop once its catalog is gone.
AmbervaleDeviceCatalog::~AmbervaleDeviceCatalog() { stop(); }

void AmbervaleDeviceCatalog::listThrough(std::shared_ptr<const SimctlService> service) {
    lister_ = [service = std::move(service), listings = listings_] { return listOnOwnThread(service, listings); };
}

void AmbervaleDeviceCatalog::settle() {
    std::unique_lock lock(listings_->mutex);
    listings_->settled.wait(lock, [&] { return listings_->running == 0; });
}

// A thread per listing, so a hung tool holds only its own thread. The
// listing counts as running until its answer is posted, which is what
// settle() waits for.
boost::asio::awaitable<AmbervaleDeviceCatalog::Devices> AmbervaleDeviceCatalog::listOnOwnThread(
    std::shared_ptr<const SimctlService> service, std::shared_ptr<Listings> listings) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto initiation = [executor, service, listings](auto handler) {
        {
            std::lock_guard lock(listings->mutex);
            ++listings->running;
        }
        std::thread([executor, service, listings, handler = std::move(handler)]() mutable {
            std::exception_ptr error;
            Devices devices;
            try {
                devices = service->listDevices();
            } catch (...) {
                error = std::current_exception();
            }
            boost::asio::post(executor, [handler = std::move(handler), error, devices = std::move(devices)]() mutable {
                std::move(handler)(error, std::move(devices));
            });
            std::lock_guard lock(listings->mutex);
            --listings->running;
            listings->settled.notify_all();
        }).detach();
    };
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                   void(std::exception_ptr, Devices)>(initiation,
                                                                                      boost::asio::use_awaitable);
}

std::string AmbervaleDeviceCatalog::normalizedUDID(std::string_view udid) {
    return UnicodeText::lowercased(UnicodeText::trimmed(udid));
}

// ---- Loop ------------------------------------------------------------------

void AmbervaleDeviceCatalog::start(Clock::Duration interval) {
    stop();
    loop_.emplace();
    boost::asio::co_spawn(executor_, runLoop(weak_from_this(), clock_, interval, loop_->get_token()),
                          boost::asio::detached);
}

void AmbervaleDeviceCatalog::stop() {
    if (!loop_) return;
    loop_->request_stop();
    loop_.reset();
}

// Holds the catalog only while a refresh runs, so the loop never keeps it
// alive; it ends when stopped, also while asleep.
boost::asio::awaitable<void> AmbervaleDeviceCatalog::runLoop(std::weak_ptr<AmbervaleDeviceCatalog> catalog,
                                                             Clock& clock, Clock::Duration interval,
                                                             std::stop_token stop) {
    const Clock::Duration pause = std::max(interval, minimumRefreshSpacing);
    for (;;) {
        if (auto held = catalog.lock()) co_await held->refresh();
        if (stop.stop_requested()) co_return;
        co_await clock.sleep(pause, stop);
        if (stop.stop_requested()) co_return;
    }
}

// ---- Refresh ---------------------------------------------------------------

boost::asio::awaitable<AmbervaleDeviceCatalog::Devices> AmbervaleDeviceCatalog::refresh() {
    auto self = shared_from_this();
    if (refreshing_) co_return co_await awaitRunningRefresh();
    refreshing_ = true;
    auto executor = co_await boost::asio::this_coro::executor;
    refreshDone_ = std::make_shared<boost::asio::steady_timer>(executor, boost::asio::steady_timer::time_point::max());
    // A copy: a lister replaced meanwhile must not vanish under this listing.
    Lister lister = lister_;
    std::optional<Devices> listed;
    std::string failure;
    try {
        listed = co_await lister();
    } catch (const std::exception& error) {
        failure = error.what();
    } catch (...) {
        failure = "unknown error";
    }
    if (!listed) {
        // The loop retries every 10 s: a host without the simulator tool
        // would otherwise write the same line 8640 times a day and push
        // everything else out of the log. A new failure is logged again.
        if (lastError_ != failure) {
            AmbervaleFileLogger::logLine("device catalog refresh failed: " + failure, "input");
        }
        lastError_ = failure;
        finishRefresh();
        co_return devices_;
    }
    const bool changed = differs(devices_, *listed);
    accept(std::move(*listed));
    // Waiters are released before the callback runs, so a callback that
    // throws cannot leave them waiting for ever.
    finishRefresh();
    if (changed && onChange) onChange(devices_);
    co_return devices_;
}

boost::asio::awaitable<AmbervaleDeviceCatalog::Devices> AmbervaleDeviceCatalog::awaitRunningRefresh() {
    auto done = refreshDone_;
    boost::system::error_code released;
    co_await done->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, released));
    co_return devices_;
}

void AmbervaleDeviceCatalog::accept(Devices listed) {
    devices_ = std::move(listed);
    refreshedAt_ = clock_.date();
    refreshedAtMonotonic_ = clock_.now();
    lastError_.reset();
}

void AmbervaleDeviceCatalog::finishRefresh() {
    refreshing_ = false;
    if (auto done = std::exchange(refreshDone_, nullptr)) done->cancel();
}

boost::asio::awaitable<AmbervaleDeviceCatalog::Devices> AmbervaleDeviceCatalog::refreshIfStale() {
    if (refreshedAtMonotonic_ && clock_.now() - *refreshedAtMonotonic_ < minimumRefreshSpacing) co_return devices_;
    co_return co_await refresh();
}

// ---- Lookups ---------------------------------------------------------------

AmbervaleDeviceCatalog::Devices AmbervaleDeviceCatalog::bootedDevices() const {
    Devices booted;
    std::copy_if(devices_.begin(), devices_.end(), std::back_inserter(booted),
                 [](const auto& device) { return UnicodeText::lowercased(device.state) == "booted"; });
    return booted;
}

std::optional<AmbervaleSimulatorInfo> AmbervaleDeviceCatalog::device(std::string_view udid) const {
    const std::string wanted = normalizedUDID(udid);
    if (wanted.empty()) return std::nullopt;
    auto found = std::find_if(devices_.begin(), devices_.end(),
                              [&](const auto& device) { return normalizedUDID(device.udid) == wanted; });
    if (found == devices_.end()) return std::nullopt;
    return *found;
}

}  // namespace velto
