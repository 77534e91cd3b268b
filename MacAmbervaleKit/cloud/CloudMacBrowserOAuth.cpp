#include "MacAmbervaleKit/cloud/CloudMacBrowserOAuth.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <map>
#include <mutex>
#include <stop_token>
#include <vector>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/BlockingWork.hpp"
#include "MacAmbervaleKit/core/MainActor.hpp"
#include "protocol/cloud/CloudAPIError.hpp"
#include "protocol/cloud/VeltoCloudClient.hpp"
#include "protocol/wire/UTF8Repair.hpp"

namespace velto {

struct CloudMacBrowserOAuth::Outcome {
    enum class Kind { callback, cancelled, failed, superseded };
    Kind kind = Kind::cancelled;
    std::string url{};
    std::exception_ptr error{};
};

struct CloudMacBrowserOAuth::BrowserWait {
    BrowserWait(std::uint64_t id, MainActor& actor) : attempt(id), wake(actor.context()) {
        wake.expires_at(boost::asio::steady_timer::time_point::max());
    }
    std::uint64_t attempt;
    boost::asio::steady_timer wake;
    std::optional<Outcome> outcome;
    std::stop_source limitStop;
};

namespace {

constexpr const char* kLinePrefix = "[velto-oauth] ";
constexpr const char* kInvalidCallback = "OAuth callback invalid or expired. Sign in through the browser again.";

Error oauthError(std::int64_t code, const std::string& message) {
    return Error(CloudMacBrowserOAuth::errorDomain, code, message);
}

// ---- the milestone observers: the process's one notification channel

struct MilestoneObservers {
    std::mutex mutex;
    std::uint64_t next = 0;
    std::map<std::uint64_t, std::function<void(const std::string&)>> observers;

    static MilestoneObservers& shared() {
        static MilestoneObservers instance;
        return instance;
    }
};

// ---- URL pieces

// The scheme of an absolute URL ("ALPHA *( ALPHA / DIGIT / + / - / . )" before ":").
std::optional<std::string> urlSchemeOf(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0]))) {
        return std::nullopt;
    }
    for (char c : url.substr(0, colon)) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    return std::string(url.substr(0, colon));
}

// The path alone, for a log line: no authority, no query, no fragment.
std::string pathOf(std::string_view url, std::size_t schemeLength) {
    std::string_view rest = url.substr(schemeLength + 1);
    if (rest.starts_with("//")) {
        const auto end = rest.find_first_of("/?#", 2);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    return std::string(rest.substr(0, rest.find_first_of("?#")));
}

std::optional<std::string> percentDecodedComponent(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '%') {
            out += text[at];
            continue;
        }
        if (at + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[at + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[at + 2]))) {
            return std::nullopt;
        }
        out += static_cast<char>(std::stoi(std::string(text.substr(at + 1, 2)), nullptr, 16));
        at += 2;
    }
    return out;
}

struct QueryItem {
    std::string name;
    std::optional<std::string> value;
};

// The query's items in order; a query with a broken escape has none, like
// a URL that cannot be split into components.
std::vector<QueryItem> queryItems(std::string_view url) {
    const auto question = url.find('?');
    if (question == std::string_view::npos) return {};
    std::string_view query = url.substr(question + 1);
    query = query.substr(0, query.find('#'));
    std::vector<QueryItem> items;
    while (true) {
        const auto amp = query.find('&');
        const std::string_view part = query.substr(0, amp);
        const auto equals = part.find('=');
        auto name = percentDecodedComponent(part.substr(0, equals));
        if (!name) return {};
        QueryItem item{*name, std::nullopt};
        if (equals != std::string_view::npos) {
            item.value = percentDecodedComponent(part.substr(equals + 1));
            if (!item.value) return {};
        }
        items.push_back(std::move(item));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return items;
}

// The value of the first item of that name, exact case; later ones are not looked at.
std::optional<std::string> firstValue(const std::vector<QueryItem>& items, std::string_view name) {
    for (const auto& item : items) {
        if (item.name == name) return item.value;
    }
    return std::nullopt;
}

std::string asciiLowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool isControl(std::uint32_t scalar) {
    return scalar < 0x20 || scalar == 0x7f || (scalar >= 0x80 && scalar < 0xa0) || scalar == 0x2028 ||
           scalar == 0x2029;
}

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "unknown error";
    }
}

std::string userMessageOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return CloudMacBrowserOAuth::userMessage(failure);
    } catch (...) {
        return "unknown error";
    }
}

// xdg-open hands the page to the browser and ends; a browser that keeps its
// pipes open must not hold the worker, and it must outlive the host, so the
// child is neither limited in time nor tied to the host's end: xdg-open may
// run the browser in the foreground, in its own process group, and a limit
// would end the browser with it. The wait is on a thread of its own, which a
// stopping host abandons.
bool runXdgOpen(IProcessRunner& runner, const std::string& url) {
    ProcessRequest request;
    request.argv = {"xdg-open", url};
    request.waitsWithoutLimit = true;
    request.readAfterExit = std::chrono::seconds(1);
    request.keptBytesPerStream = 4096;
    try {
        return runner.run(request).succeeded();
    } catch (const ProcessLaunchError&) {
        return false;
    }
}

}  // namespace

std::shared_ptr<CloudMacBrowserOAuth> CloudMacBrowserOAuth::make(Options options) {
    return std::shared_ptr<CloudMacBrowserOAuth>(new CloudMacBrowserOAuth(std::move(options)));
}

CloudMacBrowserOAuth::CloudMacBrowserOAuth(Options options) : options_(std::move(options)) {
    if (!options_.standardOutput) {
        options_.standardOutput = [](const std::string& line) { std::cout << line << std::endl; };
    }
}

boost::asio::awaitable<void> CloudMacBrowserOAuth::start(OnDone onDone, OnError onError) {
    auto self = shared_from_this();
    const std::string verifier = VeltoCloudClient::makePKCEVerifier();
    const std::string challenge = VeltoCloudClient::makePKCEChallenge(verifier);
    const std::string state = VeltoCloudClient::makePKCEVerifier();
    const std::uint64_t attempt = ++attempts_;
    // The older attempt's callbacks are dropped with its slot.
    if (browser_) resolve(browser_, {Outcome::Kind::superseded});
    pending_ = Pending{verifier, state, redirectURI, clientId, std::move(onDone), std::move(onError)};
    pendingAttempt_ = attempt;

    std::exception_ptr failure;
    bool cancelled = false;
    try {
        const std::string url =
            options_.client->authorizeURL(clientId, redirectURI, state, challenge, scope, identityProvider);
        say("browser authorize start");
        auto browser = startWebAuth(attempt, url);
        Outcome outcome = co_await std::move(browser);
        if (outcome.kind == Outcome::Kind::superseded) co_return;
        if (outcome.kind == Outcome::Kind::failed) std::rethrow_exception(outcome.error);
        if (outcome.kind == Outcome::Kind::cancelled) {
            cancelled = true;
        } else {
            say("browser callback ok");
            auto callback = handleCallback(std::move(outcome.url), attempt);
            if (!co_await std::move(callback)) co_return;
            say("token exchange ok");
            post("token exchange ok");
            co_return;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // A newer attempt owns the slot now: this one ends without a word.
    if (!holds(attempt)) co_return;
    const OnError report = pending_->onError;
    pending_.reset();
    if (cancelled) {
        say("canceled");
        post("canceled");
        co_return;
    }
    const std::string description = sanitizedOutsideText(describe(failure));
    say("fail: " + description);
    post("fail: " + description);
    if (report) report(userMessageOf(failure));
}

boost::asio::awaitable<CloudMacBrowserOAuth::Outcome> CloudMacBrowserOAuth::startWebAuth(std::uint64_t attempt,
                                                                                       std::string url) {
    auto self = shared_from_this();
    auto wait = std::make_shared<BrowserWait>(attempt, *options_.mainActor);
    browser_ = wait;
    openBrowser(wait, std::move(url));
    endAfterLimit(wait);
    while (!wait->outcome) {
        boost::system::error_code woken;
        co_await wait->wake.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, woken));
    }
    co_return std::move(*wait->outcome);
}

void CloudMacBrowserOAuth::openBrowser(const std::shared_ptr<BrowserWait>& wait, std::string url) {
    options_.mainActor->spawn([self = shared_from_this(), wait, url = std::move(url)]() -> boost::asio::awaitable<void> {
        IProcessRunner* runner = self->options_.processRunner;
        auto opening = BlockingWork::runAlone([runner, url] { return runXdgOpen(*runner, url); });
        if (co_await std::move(opening)) co_return;
        self->resolve(wait, {Outcome::Kind::failed, {},
                             std::make_exception_ptr(oauthError(1, "Could not open the browser to sign in."))});
    });
}

void CloudMacBrowserOAuth::endAfterLimit(const std::shared_ptr<BrowserWait>& wait) {
    options_.mainActor->spawn([self = shared_from_this(), wait]() -> boost::asio::awaitable<void> {
        auto sleep = self->options_.clock->sleep(self->options_.browserLimit, wait->limitStop.get_token());
        if (co_await std::move(sleep)) self->resolve(wait, {Outcome::Kind::cancelled});
    });
}

void CloudMacBrowserOAuth::resolve(const std::shared_ptr<BrowserWait>& wait, Outcome outcome) {
    if (wait->outcome) return;
    wait->outcome = std::move(outcome);
    wait->wake.cancel();
    wait->limitStop.request_stop();
    if (browser_ == wait) browser_.reset();
}

bool CloudMacBrowserOAuth::handleOpenURL(const std::string& url) {
    const auto scheme = urlSchemeOf(url);
    if (!scheme || asciiLowercased(*scheme) != callbackScheme || !browser_) {
        noteDropped(url);
        return false;
    }
    resolve(browser_, {Outcome::Kind::callback, url});
    return true;
}

void CloudMacBrowserOAuth::cancel() {
    if (browser_) resolve(browser_, {Outcome::Kind::cancelled});
}

boost::asio::awaitable<bool> CloudMacBrowserOAuth::handleCallback(std::string url, std::uint64_t attempt) {
    auto self = shared_from_this();
    if (!holds(attempt)) throw CloudAPIError::notConfigured();
    const Pending copy = *pending_;
    const auto items = queryItems(url);
    const auto code = firstValue(items, "code");
    const auto state = firstValue(items, "state");
    const auto error = firstValue(items, "error");
    // The cloud's refusal comes first, whatever else the callback carries.
    if (error && !error->empty()) {
        // A description that is there but empty still wins over the error word.
        const auto description = firstValue(items, "error_description");
        const std::string message = description ? *description : *error;
        throw oauthError(2, sanitizedOutsideText(message));
    }
    if (!code || !state || *state != copy.state) throw oauthError(3, kInvalidCallback);
    auto exchange = options_.client->exchangeAuthorizationCode(copy.clientId, *code, copy.redirectURI, copy.verifier);
    co_await std::move(exchange);
    if (!holds(attempt)) co_return false;
    pending_.reset();
    if (copy.onDone) copy.onDone();
    co_return true;
}

std::string CloudMacBrowserOAuth::userMessage(const std::exception& error) {
    const auto* value = dynamic_cast<const Error*>(&error);
    const std::string description = error.what();
    const std::string reinstall = std::string(" ") + downloadSite + " and try";
    if (value && (value->domain() == "MacCloudTokenStore" ||
                  asciiLowercased(value->domain()).find("maccloudtoken") != std::string::npos)) {
        if (value->code() == -34018) {
            return "Could not save the Cloud session (the secret store refused it). Reinstall Mac Ambervale from" +
                   reinstall + " again.";
        }
        if (!description.empty()) return description;
        return "Could not save the Cloud session. Sign in through the browser again.";
    }
    const std::string lower = asciiLowercased(description);
    if (lower.find("aud mismatch") != std::string::npos || lower.find("invalid apple") != std::string::npos) {
        return "Apple sign-in was rejected by Velto Cloud. Confirm this app is allowed, then try again.";
    }
    if (lower.find("maccloudtokenstore") != std::string::npos || lower.find("keychain entitlement") != std::string::npos) {
        return "Could not save the Cloud session. Reinstall from" + reinstall + " signing in again.";
    }
    return description;
}

std::string CloudMacBrowserOAuth::sanitizedOutsideText(std::string_view text) {
    const std::string repaired = repairedUTF8(text);
    std::string out;
    std::size_t characters = 0;
    for (std::size_t at = 0; at < repaired.size() && characters < maxOutsideTextCharacters; ++characters) {
        const std::size_t length = utf8SequenceAt(repaired, at).length;
        if (isControl(utf8CodePoint(std::string_view(repaired).substr(at, length)))) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(repaired, at, length);
        }
        at += length;
    }
    return out;
}

Subscription CloudMacBrowserOAuth::observeLog(std::function<void(const std::string&)> observer) {
    auto& channel = MilestoneObservers::shared();
    std::lock_guard lock(channel.mutex);
    const std::uint64_t id = ++channel.next;
    channel.observers[id] = std::move(observer);
    return Subscription([id] {
        auto& channel = MilestoneObservers::shared();
        std::lock_guard lock(channel.mutex);
        channel.observers.erase(id);
    });
}

Subscription CloudMacBrowserOAuth::logMilestonesToHostLog() {
    return observeLog([](const std::string& text) {
        AmbervaleFileLogger::logLine(text.empty() ? "oauth event" : "oauth " + text, "auth");
    });
}

void CloudMacBrowserOAuth::post(const std::string& milestone) {
    std::vector<std::function<void(const std::string&)>> observers;
    {
        auto& channel = MilestoneObservers::shared();
        std::lock_guard lock(channel.mutex);
        for (const auto& [id, observer] : channel.observers) observers.push_back(observer);
    }
    for (const auto& observer : observers) observer(milestone);
}

void CloudMacBrowserOAuth::say(const std::string& text) const { options_.standardOutput(kLinePrefix + text); }

void CloudMacBrowserOAuth::noteDropped(const std::string& url) const {
    if (!options_.log) return;
    const auto scheme = urlSchemeOf(url);
    const std::string path = scheme ? pathOf(url, scheme->size()) : std::string();
    options_.log("open URL dropped scheme=" + sanitizedOutsideText(scheme.value_or("none")) +
                     " path=" + sanitizedOutsideText(path),
                 "auth");
}

}  // namespace velto
