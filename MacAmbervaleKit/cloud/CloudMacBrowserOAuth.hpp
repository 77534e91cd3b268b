#pragma once

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/core/Subscription.hpp"
#include "platform/LogSink.hpp"
#include "platform/ProcessRunner.hpp"
#include "protocol/cloud/IVeltoCloudClient.hpp"

namespace velto {

class MainActor;

// Signs the owner in to the cloud through the system browser: the OAuth
// authorization-code flow with PKCE (S256), Apple named as the identity
// provider. The authorize page opens through xdg-open; the cloud redirects
// to the callback scheme, whose desktop entry starts the host with the URL,
// and the single-instance forwarder hands it to handleOpenURL here. The
// client then trades the code for a session and stores it.
//
// Everything runs on the main actor; xdg-open runs on a worker. One attempt
// is pending at a time. The verifier, the state, the code and the callback's
// query stay inside the attempt: no log line, standard-output line or
// milestone carries them.
class CloudMacBrowserOAuth : public std::enable_shared_from_this<CloudMacBrowserOAuth> {
public:
    using OnDone = std::function<void()>;
    using OnError = std::function<void(const std::string&)>;

    // The attempt waiting for its callback.
    struct Pending {
        std::string verifier;
        std::string state;
        std::string redirectURI;
        std::string clientId;
        OnDone onDone;
        OnError onError;
    };

    struct Options {
        MainActor* mainActor = nullptr;
        std::shared_ptr<IVeltoCloudClient> client{};
        IProcessRunner* processRunner = nullptr;
        Clock* clock = nullptr;
        // A closed browser cannot be seen, so an attempt ends as cancelled
        // after this long without a callback.
        Clock::Duration browserLimit = std::chrono::minutes(10);
        // One "[velto-oauth] …" line at a time; standard output when empty.
        std::function<void(const std::string&)> standardOutput{};
        // Where URLs that are not taken are noted (scheme and path only).
        LogSink log{};
    };

    static constexpr const char* clientId = "velto-mac";
    // Registered with the cloud; it must stay.
    static constexpr const char* callbackScheme = "veltomac";
    static constexpr const char* redirectURI = "veltomac://oauth/callback";
    static constexpr const char* scope = "openid profile";
    static constexpr const char* identityProvider = "apple";
    static constexpr const char* errorDomain = "CloudMacBrowserOAuth";
    // Named in the messages that ask the owner to reinstall.
    static constexpr const char* downloadSite = "velto.dev";
    // Text from outside (a callback's error_description) is cut to this many
    // characters before it is shown or logged.
    static constexpr std::size_t maxOutsideTextCharacters = 200;

    static std::shared_ptr<CloudMacBrowserOAuth> make(Options options);

    // One whole attempt, from the PKCE values to the stored session. Never
    // fails; reports through onDone or onError (a cancellation calls
    // neither) and returns once the attempt has ended. A newer start ends an
    // older one quietly: its callbacks are never called.
    boost::asio::awaitable<void> start(OnDone onDone, OnError onError);
    // Takes a URL opened in the application: true when it was the waiting
    // attempt's callback. Anything else is noted and dropped.
    bool handleOpenURL(const std::string& url);
    // The panel's Cancel: the waiting attempt ends as cancelled.
    void cancel();
    bool isPending() const { return pending_.has_value(); }

    // The text the owner sees for a failure.
    static std::string userMessage(const std::exception& error);
    // Outside text as it may be shown: invalid UTF-8 repaired, control
    // characters replaced by U+FFFD, cut to maxOutsideTextCharacters.
    static std::string sanitizedOutsideText(std::string_view text);

    // The milestones ("token exchange ok", "canceled", "fail: …"), for the
    // life of the subscription; called on the main actor.
    static Subscription observeLog(std::function<void(const std::string&)> observer);
    // Writes each milestone to the host log as "oauth <text>" ("auth").
    static Subscription logMilestonesToHostLog();

private:
    struct BrowserWait;
    struct Outcome;

    explicit CloudMacBrowserOAuth(Options options);

    boost::asio::awaitable<Outcome> startWebAuth(std::uint64_t attempt, std::string url);
    // Answers whether the attempt still held the slot when it completed.
    boost::asio::awaitable<bool> handleCallback(std::string url, std::uint64_t attempt);
    void openBrowser(const std::shared_ptr<BrowserWait>& wait, std::string url);
    void endAfterLimit(const std::shared_ptr<BrowserWait>& wait);
    void resolve(const std::shared_ptr<BrowserWait>& wait, Outcome outcome);
    bool holds(std::uint64_t attempt) const { return pending_ && pendingAttempt_ == attempt; }
    void say(const std::string& text) const;
    static void post(const std::string& milestone);
    void noteDropped(const std::string& url) const;

    Options options_;
    std::optional<Pending> pending_;
    std::uint64_t pendingAttempt_ = 0;
    std::uint64_t attempts_ = 0;
    std::shared_ptr<BrowserWait> browser_;
};

}  // namespace velto
