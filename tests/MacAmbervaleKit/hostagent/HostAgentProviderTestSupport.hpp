#pragma once

#include <memory>
#include <string>
#include <vector>

#include "MacAmbervaleKit/hostagent/HostAgentJob.hpp"
#include "MacAmbervaleKit/hostagent/HostAgentModelStream.hpp"
#include "tests/support/ModelStandIn.hpp"

namespace velto::test {

// A job that only collects the streamed fragments a provider appends.
inline std::shared_ptr<HostAgentJob> deltaSink() {
    return std::make_shared<HostAgentJob>("job", AmbervaleHostAgentStartRequest{}, "/", "/",
                                          std::vector<std::filesystem::path>{}, std::nullopt);
}

inline std::vector<std::string> deltasOf(const HostAgentJob& job) {
    std::vector<std::string> texts;
    for (const auto& event : job.snapshot(0).events) {
        if (event.kind == "assistant_delta") texts.push_back(event.text.value_or(""));
    }
    return texts;
}

// "[name, value]" pairs of a recorded request without the two that the
// transport itself adds.
inline std::vector<std::pair<std::string, std::string>> sentHeaders(const Json& recorded) {
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& pair : recorded.at("headers")) {
        const auto name = pair.at(0).get<std::string>();
        if (name == "Host" || name == "Content-Length") continue;
        headers.emplace_back(name, pair.at(1).get<std::string>());
    }
    return headers;
}

// Server-sent event text from data payloads, one "data:" line each.
inline std::string eventStream(const std::vector<std::string>& payloads) {
    std::string text;
    for (const auto& payload : payloads) text += "data: " + payload + "\n\n";
    return text;
}

inline HostAgentModelStream standInStream(std::chrono::milliseconds idle = std::chrono::seconds(120)) {
    static const auto client = std::make_shared<const HTTPClient>();
    return HostAgentModelStream(client, idle);
}

}  // namespace velto::test
