#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/wire/JSONText.hpp"

namespace velto {

// The result of "stream.info": where and how a client watches the default
// capture session.
struct AmbervaleStreamInfo {
    static constexpr std::string_view kFramedJPEG = "framed-jpeg";

    std::int64_t mediaPort = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::string transport;
    std::optional<std::string> sessionKey;
    std::optional<std::int64_t> sessionCount;
    std::optional<std::int64_t> sessionLimit;
    std::optional<std::int64_t> inputPort;

    bool operator==(const AmbervaleStreamInfo&) const = default;

    Json toJSON() const;
    static AmbervaleStreamInfo fromJSON(const Json& json);
};

}  // namespace velto
