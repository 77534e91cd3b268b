#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/wire/JSONText.hpp"

namespace velto {

// The messages on the helper's socket: one framed request, one framed
// response per connection. A request names one of the five calls; a
// response carries the call's success and the reply's JSON text.
namespace ProxyHelperWire {

enum class Call { setPAC, setHTTP, clearPAC, status, reload };

struct Request {
    Call call = Call::status;
    std::optional<std::string> url;   // setPAC
    std::optional<std::string> host;  // setHTTP
    std::optional<std::int64_t> port;
    std::optional<std::vector<std::string>> bypass;

    Json toJSON() const;
    // Throws DecodingError for an unknown call or a call without its arguments.
    static Request fromJSON(const Json& json);
};

struct Response {
    bool ok = false;
    std::string reply;  // ProxyHelperReply JSON text

    Json toJSON() const;
    static Response fromJSON(const Json& json);
};

const char* callName(Call call);

}  // namespace ProxyHelperWire
}  // namespace velto
