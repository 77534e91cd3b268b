#include "protocol/cloud/VeltoCloudClient.hpp"

#include <chrono>
#include <cmath>

#include "protocol/http/HTTPURL.hpp"

namespace velto {
namespace {

constexpr double kDefaultTimeoutSeconds = 60;
constexpr double kFreshTokenLeewaySeconds = 60;

bool isRedirectStatus(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::chrono::milliseconds idleLimit(std::optional<double> seconds) {
    const double value = seconds && std::isfinite(*seconds) && *seconds > 0 ? *seconds : kDefaultTimeoutSeconds;
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(std::min(value, 86400.0) * 1000)));
}

// The message of an `http` error: the "error" member of a body that is an
// object of texts only, else the body itself, else "error" when the body is
// not UTF-8 text.
std::string errorMessage(const std::string& body) {
    if (!isValidUTF8(body)) return "error";
    try {
        const Json document = parseJSON(body);
        if (document.is_object()) {
            bool allText = true;
            for (const auto& [key, value] : document.items()) allText = allText && value.is_string();
            if (allText && document.contains("error")) return document["error"].get<std::string>();
        }
    } catch (const DecodingError&) {
        // Not JSON: the body is the message.
    }
    return body;
}

void removeHeader(HTTPHeaders& headers, std::string_view name) {
    std::erase_if(headers, [&](const auto& header) { return header.first == name; });
}

double secondsSince1970(Date date) { return std::chrono::duration<double>(date.time_since_epoch()).count(); }

}  // namespace

boost::asio::awaitable<HTTPResponse> VeltoCloudClient::transfer(HTTPRequest request,
                                                                HTTPClient::BodySink sink) const {
    // Parsed only when a redirect asks: most calls never need it.
    const std::string firstURL = request.url;
    for (int hop = 0;; ++hop) {
        HTTPResponse reply;
        try {
            auto exchange = http_.asyncPerform(request, sink);
            reply = co_await std::move(exchange);
        } catch (const HTTPError& error) {
            if (error.kind() == HTTPError::Kind::replyTooLarge) throw CloudAPIError::decoding();
            throw CloudAPIError::network(error.message());
        }
        if (!isRedirectStatus(reply.status) || !reply.redirectURL) co_return reply;
        if (hop == maxRedirects) throw CloudAPIError::network("Too many redirects.");
        // Each hop meets the rule the base address meets: a token or a body
        // never goes to another machine in the clear.
        requireSecureBaseURL(*reply.redirectURL);
        const auto origin = HTTPURL::parse(firstURL);
        const auto target = HTTPURL::parse(*reply.redirectURL);
        // The bearer token belongs to the API's origin alone.
        if (!origin || !target || !origin->sameOrigin(*target)) removeHeader(request.headers, "Authorization");
        if (reply.status == 303 || ((reply.status == 301 || reply.status == 302) && request.method == "POST")) {
            request.method = "GET";
            request.body.reset();
        }
        request.url = *reply.redirectURL;
    }
}

boost::asio::awaitable<std::optional<std::string>> VeltoCloudClient::perform(Request call, bool emptyReply) {
    const auto url = endpointURL(checkedBaseURL(), call.path);
    if (!url) throw CloudAPIError::notConfigured();

    HTTPRequest request;
    request.method = call.method;
    request.url = *url;
    request.idleTimeout = idleLimit(call.timeout);
    request.replyLimit = replyLimit;
    request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    std::optional<std::string> sentToken;
    if (call.authorized && tokenExpiresWithin(kFreshTokenLeewaySeconds)) {
        auto fresh = ensureFreshToken();
        co_await std::move(fresh);
    }
    if (call.authorized) {
        const auto token = accessToken();
        if (!token) throw CloudAPIError::notSignedIn();
        request.headers.emplace_back("Authorization", "Bearer " + *token);
        sentToken = token;
    }
    request.headers.emplace_back("User-Agent", userAgent);
    if (call.body) request.body = writeCompactJSON(*call.body);

    auto exchange = transfer(std::move(request));
    HTTPResponse reply = co_await std::move(exchange);
    const long status = reply.status;
    const bool success = status >= 200 && status <= 299;
    if (emptyReply && status == 204) co_return std::nullopt;
    if (status == 401 && call.authorized && call.retryOnUnauthorized) {
        // When the stored token is no longer the one this call sent, a
        // refresh ended while the call was on the wire: it repeats with the
        // new token (or learns the session is gone) without a second refresh.
        if (accessToken() == sentToken) {
            auto refresh = refreshAndRetry();
            co_await std::move(refresh);
        }
        call.retryOnUnauthorized = false;
        auto repeat = perform(std::move(call), emptyReply);
        co_return co_await std::move(repeat);
    }
    // Only a success may be empty: an empty 404 or 500 is still a failure.
    if (emptyReply && call.allowEmptyBody && success && reply.body.empty()) co_return std::nullopt;
    if (!success) throw CloudAPIError::http(status, errorMessage(reply.body));
    co_return std::move(reply.body);
}

bool VeltoCloudClient::tokenExpiresWithin(double leeway) const {
    const auto expiry = accessTokenExpiry();
    return expiry && secondsSince1970(*expiry) - secondsSince1970(options_.now()) <= leeway;
}

boost::asio::awaitable<void> VeltoCloudClient::ensureFreshToken() {
    try {
        auto refresh = refreshAndRetry();
        co_await std::move(refresh);
    } catch (const CloudAPIError& error) {
        // Only a lost session stops the request; after any other failure it
        // goes ahead with the token it has, and a 401 tries again.
        if (error.kind() == CloudAPIError::Kind::notSignedIn) throw;
    }
}

boost::asio::awaitable<void> VeltoCloudClient::refreshAndRetry() {
    std::shared_ptr<CloudRefreshTask> task;
    bool created = false;
    {
        std::lock_guard lock(refreshLock_);
        if (refreshInFlight_) {
            task = refreshInFlight_;
        } else {
            task = std::make_shared<CloudRefreshTask>();
            refreshInFlight_ = task;
            created = true;
        }
    }
    if (created) {
        // The refresh holds the client weakly: a client let go of while it
        // runs is not kept alive by it.
        auto work = [](std::weak_ptr<VeltoCloudClient> weak) -> boost::asio::awaitable<void> {
            auto self = weak.lock();
            if (!self) throw CloudAPIError::notSignedIn();
            auto refresh = self->refreshTokens();
            co_await std::move(refresh);
        };
        auto refresh = work(weak_from_this());
        boost::asio::co_spawn(workers(), std::move(refresh), [task](std::exception_ptr error) { task->finish(error); });
    }
    std::exception_ptr outcome;
    try {
        auto outcomeOfTask = task->wait();
        co_await std::move(outcomeOfTask);
    } catch (...) {
        outcome = std::current_exception();
    }
    if (created) {
        std::lock_guard lock(refreshLock_);
        refreshInFlight_.reset();
    }
    if (outcome) std::rethrow_exception(outcome);
}

void VeltoCloudClient::endExpiredSession() {
    notifySessionExpired();
    try {
        signOut(false);
    } catch (const Error&) {
        // The store logged what stayed; the service refuses it anyway, so
        // the next start ends up here again rather than signed in.
    }
    throw CloudAPIError::notSignedIn();
}

boost::asio::awaitable<void> VeltoCloudClient::refreshTokens() {
    const auto refresh = refreshToken();
    if (!refresh) endExpiredSession();
    bool refused = false;
    try {
        Request request{.path = "/v1/auth/refresh",
                        .method = "POST",
                        .body = Json{{"refresh_token", *refresh}, {"machine_id", machineID()}}};
        auto exchange = send<CloudTokens>(std::move(request));
        const CloudTokens tokens = co_await std::move(exchange);
        saveSession(tokens, email().value_or(""));
    } catch (const CloudAPIError& error) {
        const bool refusedByServer =
            error.kind() == CloudAPIError::Kind::http && (error.status() == 401 || error.status() == 403);
        if (!refusedByServer) throw;
        refused = true;
    } catch (const std::exception& error) {
        throw CloudAPIError::network(error.what());
    }
    if (refused) endExpiredSession();
}

}  // namespace velto
