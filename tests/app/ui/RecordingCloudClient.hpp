#pragma once

// A cloud client that serves the account and team requests the Account tab
// starts, records what reached it and fails where a test says so. Touched on
// the runtime's actor only (tests read it there too).

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "protocol/cloud/CloudAPIError.hpp"
#include "protocol/cloud/IVeltoCloudClient.hpp"

namespace velto::test {

class RecordingCloudClient final : public IVeltoCloudClient {
public:
    void setTokenStore(std::shared_ptr<ICloudTokenStore> store) override { store_ = std::move(store); }
    std::shared_ptr<ICloudTokenStore> tokenStore() const override { return store_; }
    void setOnAuthChange(std::function<void(bool)>) override {}
    void setOnSessionExpired(std::function<void()>) override {}
    std::string baseURL() const override { return base; }
    void setBaseURL(const std::string& text) override {
        baseURLCalls.push_back(text);
        base = text;
    }
    bool isSignedIn() const override { return signedIn; }
    std::optional<std::string> email() const override { return accountEmail; }
    std::optional<std::string> lastEmail() const override { return accountEmail; }
    void signOut(bool) override {
        // A token the store keeps keeps the session.
        if (signOutKeepsToken) throw Error("CloudSession", EIO, "Could not remove the Cloud session's accessToken (locked).");
        signedIn = false;
        accountEmail.reset();
    }

    boost::asio::awaitable<CloudTokens> login(std::string email, std::string password) override {
        logins.push_back({email, password});
        co_return signIn(email);
    }
    boost::asio::awaitable<CloudTokens> registerAccount(std::string email, std::string password) override {
        registrations.push_back({email, password});
        co_return signIn(email);
    }
    boost::asio::awaitable<void> deleteAccount(std::string confirmEmail) override {
        deletions.push_back(confirmEmail);
        co_return;
    }
    boost::asio::awaitable<CloudUser> fetchMe() override {
        CloudUser user;
        user.email = accountEmail.value_or("");
        co_return user;
    }
    std::string authorizeURL(const std::string&, const std::string&, const std::string& state, const std::string&,
                             const std::string&, const std::optional<std::string>&) const override {
        if (!authorizeBase) throw CloudAPIError::notConfigured();
        return *authorizeBase + "?state=" + state;
    }
    boost::asio::awaitable<CloudTokens> exchangeAuthorizationCode(std::string, std::string code, std::string,
                                                                  std::string) override {
        exchangedCodes.push_back(code);
        co_return signIn(browserEmail);
    }

    boost::asio::awaitable<CloudTeamSnapshot> fetchTeam() override { co_return team; }
    boost::asio::awaitable<CloudTeamInvite> inviteMember(std::string email) override {
        invited.push_back(email);
        if (inviteFailure) throw CloudAPIError::network(*inviteFailure);
        CloudTeamInvite invite;
        invite.id = "inv-" + std::to_string(invited.size());
        invite.email = email;
        team.invites.push_back(invite);
        co_return invite;
    }
    boost::asio::awaitable<void> revokeInvite(std::string id) override {
        revoked.push_back(id);
        std::erase_if(team.invites, [&](const CloudTeamInvite& invite) { return invite.id == id; });
        co_return;
    }
    boost::asio::awaitable<void> acceptInvite(std::string id) override {
        accepted.push_back(id);
        std::erase_if(team.pendingInvites, [&](const CloudTeamInvite& invite) { return invite.id == id; });
        co_return;
    }
    boost::asio::awaitable<CloudIsolationResponse> setIsolation(std::string, bool) override {
        throw CloudAPIError::network(isolationFailure);
    }

    struct Credentials {
        std::string email;
        std::string password;
    };

    std::string base = "https://api.velto.dev";
    bool signedIn = false;
    std::optional<std::string> accountEmail;
    CloudTeamSnapshot team;
    std::optional<std::string> inviteFailure;
    bool signOutKeepsToken = false;
    std::string isolationFailure = "Isolation refused";
    std::optional<std::string> authorizeBase;
    std::string browserEmail = "browser@example.com";

    std::vector<std::string> baseURLCalls;
    std::vector<Credentials> logins;
    std::vector<Credentials> registrations;
    std::vector<std::string> deletions;
    std::vector<std::string> invited;
    std::vector<std::string> revoked;
    std::vector<std::string> accepted;
    std::vector<std::string> exchangedCodes;

private:
    CloudTokens signIn(const std::string& email) {
        signedIn = true;
        accountEmail = email;
        return {};
    }

    std::shared_ptr<ICloudTokenStore> store_;
};

}  // namespace velto::test
