#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "MacAmbervaleKit/hostagent/HostAgentModelStream.hpp"
#include "MacAmbervaleKit/hostagent/HostAgentRound.hpp"
#include "protocol/http/HTTPRequest.hpp"

namespace velto {

// What one chat completions round has collected so far.
struct HostAgentChatCompletionsRoundState {
    struct Entry {
        std::string id;
        std::string name;
        std::string arguments;
    };
    std::string text;
    // Tool-call index -> its merged fragments; ordered, as the calls are returned.
    std::map<std::int64_t, Entry> calls;
};

// Rounds of "apiKey" jobs: any OpenAI-compatible chat completions endpoint,
// the job's own `baseURL` or the built-in one. History and tools are already
// in this endpoint's form and go out unchanged.
class HostAgentChatCompletionsProvider final : public IHostAgentRound {
public:
    // defaultBaseURL: from HostAgentModelEndpoints, used when a job names none.
    HostAgentChatCompletionsProvider(HostAgentModelStream stream, std::string defaultBaseURL)
        : stream_(std::move(stream)), defaultBaseURL_(std::move(defaultBaseURL)) {}

    HostAgentRoundResult run(const AmbervaleHostAgentStartRequest& request, const Json& history, const Json& tools,
                             std::weak_ptr<HostAgentJob> job, std::stop_token stop) override {
        return streamChatCompletions(request, history, tools, std::move(job), std::move(stop));
    }

    HostAgentRoundResult streamChatCompletions(const AmbervaleHostAgentStartRequest& request, const Json& history,
                                               const Json& tools, const std::weak_ptr<HostAgentJob>& job,
                                               std::stop_token stop) const;

    // Whether a round of this job may reach other computers only: a base
    // URL the job's teammate named.
    static bool namesOtherComputersOnly(const AmbervaleHostAgentStartRequest& request,
                                        const std::weak_ptr<HostAgentJob>& job);

    // The address a round posts to: the job's base URL (trimmed; the default
    // when absent or unparsable) with "chat/completions" added. A base URL
    // of any scheme but http or https throws "Unsupported base URL scheme"
    // (code 3): a file: address would read the host's files into the error.
    static std::string endpointURL(const std::optional<std::string>& baseURL, const std::string& defaultBaseURL);
    HTTPRequest makeRequest(const AmbervaleHostAgentStartRequest& request, const Json& history,
                            const Json& tools) const;
    // Handles one line; false after "[DONE]", when reading ends.
    static bool parseChatCompletionsChunk(std::string_view line, HostAgentChatCompletionsRoundState& state,
                                          const std::weak_ptr<HostAgentJob>& job);
    // The named calls in index order; a call without an id gets a fresh one.
    static std::vector<HostAgentToolCall> toolCalls(const HostAgentChatCompletionsRoundState& state);

private:
    HostAgentModelStream stream_;
    std::string defaultBaseURL_;
};

}  // namespace velto
