#include "protocol/github/GitHubREST.hpp"

#include <exception>

#include "protocol/github/RedirectFollowing.hpp"
#include "protocol/http/HTTPResponse.hpp"
#include "protocol/http/HTTPURL.hpp"
#include "protocol/wire/UTF8Repair.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto::GitHubREST {
namespace {

constexpr std::chrono::seconds kFetchTimeout{20};
// Past this a transfer is abandoned and answered from what came: the model
// sees at most maxFetchBytes, and a body without end must not hold the job.
constexpr std::size_t kAbandonAfterBytes = 64 * 1024 * 1024;

HTTPRequest fetchRequest(const std::string& url, std::stop_token stop, bool otherComputersOnly) {
    HTTPRequest request;
    request.url = url;
    request.stop = std::move(stop);
    request.otherComputersOnly = otherComputersOnly;
    request.idleTimeout = kFetchTimeout;
    // Identity only: a compressed body could unpack to far more than was
    // sent, and the byte count reported is the count that travelled.
    request.headers = {{"User-Agent", "Velto/0.4 (agent fetch_url)"}, {"Accept-Encoding", "identity"}};
    return request;
}

std::optional<std::string> httpsOnly(const HTTPURL&, const HTTPURL& to) {
    if (to.scheme == "https") return std::nullopt;
    return "Redirect to a non-https address refused: " + to.scheme;
}

ToolResult answer(long status, const std::string& kept, std::size_t total) {
    if (!HTTPResponse::isSuccess(status)) return {"HTTP " + std::to_string(status), true};
    const bool truncated = total > maxFetchBytes;
    // A character split by the cut would make the whole text unreadable.
    const std::string_view shown =
        truncated ? withoutCutCharacterAtEnd(std::string_view(kept).substr(0, maxFetchBytes)) : std::string_view(kept);
    if (!isValidUTF8(shown)) return {"Non-UTF8 body (" + std::to_string(total) + " bytes)", true};
    std::string text(shown);
    if (truncated) text += "\n…(truncated at " + std::to_string(maxFetchBytes) + " bytes)";
    return {std::move(text), false};
}

}  // namespace

ToolResult fetchURL(const std::string& url, const HTTPClient& client, std::stop_token stop, bool otherComputersOnly) {
    const std::string trimmed = UnicodeText::trimmed(url);
    const auto parsed = HTTPURL::parse(trimmed);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return {"Provide an http(s) URL", true};
    if (parsed->scheme == "http") return {"Only https URLs are allowed", true};

    std::string kept;
    std::size_t total = 0;
    const HTTPClient::BodySink keep = [&](const HTTPResponse& head, std::string_view piece) {
        if (!HTTPResponse::isSuccess(head.status)) return false;  // only the status is answered
        total += piece.size();
        kept.append(piece.substr(0, maxFetchBytes + 1 - std::min(kept.size(), maxFetchBytes + 1)));
        return total < kAbandonAfterBytes;
    };
    try {
        const auto outcome = RedirectFollowing::perform(client, fetchRequest(trimmed, std::move(stop), otherComputersOnly),
                                                       keep, httpsOnly);
        return answer(outcome.head.status, kept, total);
    } catch (const std::exception& failure) {
        return {failure.what(), true};
    }
}

}  // namespace velto::GitHubREST
