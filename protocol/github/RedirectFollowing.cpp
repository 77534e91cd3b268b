#include "protocol/github/RedirectFollowing.hpp"

#include <algorithm>
#include <cctype>

#include "protocol/http/HTTPError.hpp"

namespace velto {
namespace {

bool isFollowedStatus(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::string> location(const HTTPResponse& head) {
    for (const auto& [name, value] : head.headers) {
        if (name.size() == 8 && std::equal(name.begin(), name.end(), "location", [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == b;
            })) {
            return value;
        }
    }
    return std::nullopt;
}

bool isRedirect(const HTTPResponse& head) { return isFollowedStatus(head.status) && location(head).has_value(); }

// 303, and a POST answered 301 or 302, go on as a GET without the body, as
// browsers do; 307 and 308 repeat the request as it was.
void rewriteForHop(HTTPRequest& request, long status) {
    if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
        request.method = "GET";
        request.body.reset();
        std::erase_if(request.headers, [](const auto& header) { return header.first == "Content-Type"; });
    }
}

}  // namespace

RedirectFollowing::Outcome RedirectFollowing::perform(const HTTPClient& client, HTTPRequest request,
                                                      const HTTPClient::BodySink& sink, const HopCheck& check) {
    for (int hop = 0;; ++hop) {
        Outcome outcome;
        bool redirected = false;
        const HTTPClient::BodySink hopSink = [&](const HTTPResponse& head, std::string_view piece) {
            outcome.head = head;
            // A redirect's own body is never wanted: leave as soon as it starts.
            if (isRedirect(head)) {
                redirected = true;
                return false;
            }
            if (!sink(head, piece)) {
                outcome.stoppedBySink = true;
                return false;
            }
            return true;
        };
        try {
            outcome.head = client.perform(request, hopSink);
        } catch (const HTTPError&) {
            if (!redirected && !outcome.stoppedBySink) throw;
        }
        if (outcome.stoppedBySink || !isRedirect(outcome.head)) return outcome;
        const auto from = HTTPURL::parse(request.url);
        const auto to = from ? from->resolve(*location(outcome.head)) : std::nullopt;
        if (!to) throw HTTPError(HTTPError::Kind::transport, "The server redirected to an unusable address.");
        if (hop == maxRedirects) throw HTTPError(HTTPError::Kind::transport, "Too many redirects.");
        if (auto refusal = check(*from, *to)) throw HTTPError(HTTPError::Kind::transport, *refusal);
        rewriteForHop(request, outcome.head.status);
        request.url = to->text;
    }
}

}  // namespace velto
