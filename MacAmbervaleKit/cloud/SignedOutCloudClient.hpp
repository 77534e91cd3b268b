#pragma once

#include <memory>
#include <mutex>

#include "protocol/cloud/IVeltoCloudClient.hpp"
#include "platform/IUserDefaults.hpp"

namespace velto {

// A cloud client with no way to sign in: the host has no cloud account
// service yet. It keeps the API address in the setting "velto.cloud.baseURL"
// and reads the session from its token store, which nothing fills, so it is
// never signed in and every account request fails with "Sign in to Velto
// Cloud first.".
class SignedOutCloudClient final : public IVeltoCloudClient {
public:
    explicit SignedOutCloudClient(std::shared_ptr<IUserDefaults> defaults);

    void setTokenStore(std::shared_ptr<ICloudTokenStore> store) override;
    std::shared_ptr<ICloudTokenStore> tokenStore() const override;
    void setOnAuthChange(std::function<void(bool)> callback) override;
    void setOnSessionExpired(std::function<void()> callback) override;

    std::string baseURL() const override;
    void setBaseURL(const std::string& text) override;

    bool isSignedIn() const override;
    std::optional<std::string> email() const override;
    std::optional<std::string> lastEmail() const override;

    boost::asio::awaitable<CloudUser> fetchMe() override;
    boost::asio::awaitable<CloudTeamSnapshot> fetchTeam() override;

    static constexpr const char* baseURLKey = "velto.cloud.baseURL";

private:
    std::optional<std::string> token(const char* key) const;

    std::shared_ptr<IUserDefaults> defaults_;
    mutable std::mutex mutex_;
    std::shared_ptr<ICloudTokenStore> tokenStore_;
    std::function<void(bool)> onAuthChange_;
    std::function<void()> onSessionExpired_;
};

}  // namespace velto
