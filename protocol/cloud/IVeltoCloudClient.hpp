#pragma once

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "protocol/cloud/ICloudTokenStore.hpp"
#include "protocol/cloud/CloudTeamSnapshot.hpp"
#include "protocol/cloud/CloudUser.hpp"

namespace velto {

// The cloud account service as the host runtime uses it: the session, the
// API address and the account and team requests. One instance serves the
// whole process. Requests throw CloudAPIError (or another velto::Error for
// transport failures); callers show only the message.
class IVeltoCloudClient {
public:
    virtual ~IVeltoCloudClient() = default;

    virtual void setTokenStore(std::shared_ptr<ICloudTokenStore> store) = 0;
    virtual std::shared_ptr<ICloudTokenStore> tokenStore() const = 0;
    // Called with true on sign-in and false on sign-out.
    virtual void setOnAuthChange(std::function<void(bool)> callback) = 0;
    // Called when the session cannot be refreshed any more.
    virtual void setOnSessionExpired(std::function<void()> callback) = 0;

    // The address every request goes to: the stored one when it is
    // accepted, else the built-in default.
    virtual std::string baseURL() const = 0;
    // Stores an accepted address (VeltoCloudClient::normalizedBaseURL); a refused
    // text is ignored.
    virtual void setBaseURL(const std::string& text) = 0;

    // Whether an access token is stored; asks no one.
    virtual bool isSignedIn() const = 0;
    virtual std::optional<std::string> email() const = 0;
    // The e-mail for the sign-in form: the last one used, else the account's.
    virtual std::optional<std::string> lastEmail() const = 0;

    virtual boost::asio::awaitable<CloudUser> fetchMe() = 0;
    virtual boost::asio::awaitable<CloudTeamSnapshot> fetchTeam() = 0;
};

}  // namespace velto
