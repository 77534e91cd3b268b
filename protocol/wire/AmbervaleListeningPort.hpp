#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/wire/JSONText.hpp"

namespace velto {

// One listening TCP port; what the port lister knows of its process may be
// missing.
struct AmbervaleListeningPort {
    std::int64_t port = 0;
    std::optional<std::string> process;
    std::optional<std::string> command;
    std::optional<std::int64_t> pid;

    bool operator==(const AmbervaleListeningPort&) const = default;

    std::int64_t id() const { return port; }

    Json toJSON() const;
    static AmbervaleListeningPort fromJSON(const Json& json);
};

}  // namespace velto
