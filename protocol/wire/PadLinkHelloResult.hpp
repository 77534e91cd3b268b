#pragma once

#include <cstdint>
#include <string>

#include "protocol/wire/JSONText.hpp"
#include "protocol/wire/PadLinkSessionSnapshot.hpp"

namespace velto {

// The tablet link's answer to "hello". `token` is a credential: keep it out
// of log lines.
struct PadLinkHelloResult {
    std::string token;
    std::int64_t mediaPort = 0;
    std::int64_t rpcPort = 0;
    PadLinkSessionSnapshot session;

    bool operator==(const PadLinkHelloResult&) const = default;

    Json toJSON() const;
    static PadLinkHelloResult fromJSON(const Json& json);
};

}  // namespace velto
