#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "protocol/wire/AmbervaleHostAgentAuthKind.hpp"
#include "protocol/wire/JSONText.hpp"

namespace velto {

// The parameters of "agent.hostStart". `credential` and `githubToken` are
// secrets the client sends with every start: they travel in the JSON form,
// which the wire needs, but the debug description never shows them.
struct AmbervaleHostAgentStartRequest {
    std::string jobId;
    // Relative to the host's projects root.
    std::string workspaceRelative;
    std::string provider;
    std::string model;
    AmbervaleHostAgentAuthKind authKind = AmbervaleHostAgentAuthKind::apiKey;
    std::string credential;
    std::optional<std::string> accountId;
    std::optional<std::string> baseURL;
    std::string systemPrompt;
    std::string userPrompt;
    std::int64_t maxIterations = 0;
    std::optional<std::string> githubToken;

    bool operator==(const AmbervaleHostAgentStartRequest&) const = default;

    Json toJSON() const;
    static AmbervaleHostAgentStartRequest fromJSON(const Json& json);
};

// A one-line description for logs and test output with both secrets masked.
std::ostream& operator<<(std::ostream& out, const AmbervaleHostAgentStartRequest& request);

}  // namespace velto
