#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "MacAmbervaleKit/proxy/AmbervaleProxyHelper.hpp"
#include "MacAmbervaleKit/proxy/AmbervaleUserProxy.hpp"
#include "MacAmbervaleKit/proxy/IProxyHelperApproval.hpp"
#include "platform/IUserNotifications.hpp"

namespace velto {

// The host's proxy flow: keeps the helper registered, current and approved,
// asks the owner (a notification, since the host has no window of its own
// to raise) when an administrator must approve it, and applies or clears
// the account's proxy profile for the user's tools and the whole desktop.
// It runs on the main actor; every wait for the helper runs on a worker.
class ProxyHelperApprovalFlow final : public IProxyHelperApproval {
public:
    static constexpr const char* notificationIdentifier = "proxy-helper-approval";
    static constexpr double currencyTimeout = 5;
    static constexpr double applyTimeout = 30;

    ProxyHelperApprovalFlow(std::shared_ptr<AmbervaleProxyHelper> helper, std::filesystem::path bundle,
                            std::shared_ptr<IUserNotifications> notifications,
                            std::shared_ptr<AmbervaleUserProxy> userProxy);

    boost::asio::awaitable<Evaluation> evaluate(bool hasActiveProfile, ProxyHelperApprovalMemory& memory) override;
    boost::asio::awaitable<void> checkProtocol(ProxyHelperApprovalMemory& memory) override;
    boost::asio::awaitable<SyncOutcome> syncProfile(std::string deviceId, IVeltoCloudClient& cloud,
                                                    ProxyHelperApprovalMemory& memory) override;
    void setReloadObserver(ReloadObserver observer) override { reloadObserver_ = std::move(observer); }
    boost::asio::awaitable<Evaluation> currentStatus(bool hasActiveProfile, ProxyHelperApprovalMemory& memory) override;
    boost::asio::awaitable<Evaluation> reloadHelper(std::string reason, ProxyHelperApprovalMemory& memory) override;
    void openApprovalSettings() override;
    void dismissPrompt(ProxyHelperApprovalMemory& memory) override;

    // The status as it stands, published with the given (or the last) flag.
    boost::asio::awaitable<ProxyHelperApprovalStatus> approvalStatus(std::optional<bool> hasActiveProfile,
                                                                     ProxyHelperApprovalMemory& memory);
    // Soft reload, else re-registration; at most one at a time.
    boost::asio::awaitable<void> reload(const std::string& reason, ProxyHelperApprovalMemory& memory);
    // The system part of an enabled profile through the helper.
    boost::asio::awaitable<std::optional<ProxyHelperReply>> applyProfileThroughHelper(const ProxyProfile& profile);

    const std::optional<std::string>& registrationError() const { return registrationError_; }

private:
    void presentPrompt(bool affirmative, const ProxyHelperApprovalStatus::Availability& availability);
    ProxyHelperApprovalStatus statusFor(const ProxyHelperApprovalStatus::Availability& availability,
                                        bool hasActiveProfile, const ProxyHelperApprovalMemory& memory) const;
    void clearWhenReady(const ProxyHelperApprovalStatus& status, ProxyHelperApprovalMemory& memory);
    boost::asio::awaitable<void> clearProfile(const std::optional<ProxyProfile>& profile, DeviceProxyState& state,
                                              ProxyHelperApprovalMemory& memory);
    boost::asio::awaitable<void> applyProfile(const ProxyProfile& profile, DeviceProxyState& state,
                                              ProxyHelperApprovalMemory& memory);

    std::shared_ptr<AmbervaleProxyHelper> helper_;
    std::filesystem::path bundle_;
    std::shared_ptr<IUserNotifications> notifications_;
    std::shared_ptr<AmbervaleUserProxy> userProxy_;
    std::optional<std::string> registrationError_;
    std::optional<ProxyHelperApprovalPrompt> prompt_;
    ProxyHelperApprovalStatus status_;
    bool reloading_ = false;
    ReloadObserver reloadObserver_;
};

}  // namespace velto
