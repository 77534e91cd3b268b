#include "MacAmbervaleKit/hostagent/HostAgentModelStream.hpp"

#include <algorithm>
#include <exception>

#include "protocol/http/HTTPResponse.hpp"
#include "protocol/http/SSELineSplitter.hpp"
#include "protocol/wire/Error.hpp"
#include "protocol/wire/JSONText.hpp"

namespace velto {
namespace {

// The body as text, or empty when it is not UTF-8. A body cut at the limit
// may end inside a character; that partial character is dropped first.
std::string errorBodyText(std::string body, bool cut) {
    for (int dropped = 0; cut && dropped < 3 && !body.empty() && !isValidUTF8(body); ++dropped) body.pop_back();
    return isValidUTF8(body) ? body : std::string();
}

}  // namespace

void HostAgentModelStream::appendBounded(std::string& into, std::string_view piece, std::string_view what) {
    if (into.size() + piece.size() > maximumAnswerBytes) {
        throw Error("HostAgent", 4, std::string(what) + " is longer than 16 MiB");
    }
    into.append(piece);
}

void HostAgentModelStream::exchange(HTTPRequest request, std::string_view errorPrefix,
                                    const LineHandler& onLine) const {
    request.idleTimeout = idleTimeout_;
    request.connectTimeout = connectTimeout_;
    long status = 0;
    bool readingEnded = false;  // the handler asked to stop: not a failure
    bool errorBodyCut = false;
    std::string errorBody;
    // Nothing may be thrown through libcurl's callbacks: a failure is kept
    // here, the transfer stopped, and the failure thrown afterwards.
    std::exception_ptr failure;
    SSELineSplitter splitter([&](std::string_view line) {
        readingEnded = !onLine(line);
        return !readingEnded;
    });
    auto onBody = [&](const HTTPResponse& head, std::string_view piece) {
        status = head.status;
        try {
            if (HTTPResponse::isSuccess(status)) return splitter.feed(piece);
        } catch (...) {
            failure = std::current_exception();
            return false;
        }
        errorBody.append(piece.substr(0, maximumErrorBodyBytes - errorBody.size()));
        errorBodyCut = errorBody.size() == maximumErrorBodyBytes;
        return !errorBodyCut;
    };
    try {
        status = client_->perform(request, onBody).status;
    } catch (const HTTPError&) {
        if (failure) std::rethrow_exception(failure);
        if (!readingEnded && !errorBodyCut) throw;
    }
    if (failure) std::rethrow_exception(failure);
    if (HTTPResponse::isSuccess(status)) {
        if (!readingEnded) splitter.finish();
        return;
    }
    throw Error("HostAgent", status,
                std::string(errorPrefix) + " " + std::to_string(status) + ": " +
                    errorBodyText(std::move(errorBody), errorBodyCut));
}

}  // namespace velto
