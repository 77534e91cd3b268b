#include "protocol/github/GitHubREST.hpp"

#include "protocol/github/RedirectFollowing.hpp"
#include "protocol/http/HTTPResponse.hpp"
#include "protocol/http/HTTPURL.hpp"

namespace velto::GitHubREST {
namespace {

// GitHub's error texts are short; a longer error body is not read further.
constexpr std::size_t kErrorBodyKept = 64 * 1024;
constexpr std::size_t kErrorTextBytes = 2000;

HTTPRequest restRequest(const std::string& token, const std::string& method, const std::string& url,
                        const std::optional<Json>& body, const Connection& connection) {
    HTTPRequest out;
    out.method = method;
    out.url = url;
    out.idleTimeout = connection.idleTimeout;
    out.stop = connection.stop;
    out.headers = {{"Accept", "application/vnd.github+json"},
                   {"Authorization", "Bearer " + token},
                   {"X-GitHub-Api-Version", "2022-11-28"},
                   {"User-Agent", "Velto/0.4"}};
    if (body) {
        out.headers.emplace_back("Content-Type", "application/json");
        out.body = writeCompactJSON(*body);
    }
    return out;
}

[[noreturn]] void throwStatus(long status, const std::string& body) {
    const std::string start = body.substr(0, kErrorTextBytes);
    throw GitHubError("GitHub HTTP " + std::to_string(status) + ": " + (isValidUTF8(start) ? start : ""));
}

}  // namespace

std::string request(const std::string& token, const std::string& method, const std::string& path,
                    const std::optional<Json>& body, const Connection& connection) {
    const std::string url = connection.apiOrigin + (path.starts_with("/") ? path : "/" + path);
    const auto origin = HTTPURL::parse(connection.apiOrigin);
    const auto target = HTTPURL::parse(url);
    // The token goes to the API origin and nowhere else, whatever the path holds.
    if (!origin || !target || !target->sameOrigin(*origin)) throw GitHubError("Bad GitHub path");

    std::string received;
    const HTTPClient::BodySink keep = [&](const HTTPResponse& head, std::string_view piece) {
        if (HTTPResponse::isSuccess(head.status)) {
            received.append(piece);
            return true;
        }
        received.append(piece.substr(0, kErrorBodyKept - std::min(received.size(), kErrorBodyKept)));
        return received.size() < kErrorBodyKept;
    };
    const auto sameOrigin = [&](const HTTPURL&, const HTTPURL& to) -> std::optional<std::string> {
        if (to.sameOrigin(*origin)) return std::nullopt;
        return "GitHub redirected to another origin; the token is not sent there.";
    };
    const auto outcome = RedirectFollowing::perform(*connection.client,
                                                    restRequest(token, method, url, body, connection),
                                                    keep, sameOrigin);
    if (!HTTPResponse::isSuccess(outcome.head.status)) throwStatus(outcome.head.status, received);
    return received;
}

Json requestObject(const std::string& token, const std::string& method, const std::string& path,
                   const std::optional<Json>& body, const Connection& connection) {
    Json reply = parseJSON(request(token, method, path, body, connection));
    if (!reply.is_object()) throw GitHubError("GitHub returned a non-object payload");
    const auto message = reply.find("message");
    if (message != reply.end() && message->is_string() && (reply.contains("errors") || reply.contains("documentation_url"))) {
        throw GitHubError(message->get<std::string>());
    }
    return reply;
}

}  // namespace velto::GitHubREST
