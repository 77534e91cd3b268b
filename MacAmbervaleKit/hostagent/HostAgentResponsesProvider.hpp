#pragma once

#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "MacAmbervaleKit/hostagent/HostAgentModelStream.hpp"
#include "MacAmbervaleKit/hostagent/HostAgentRound.hpp"
#include "protocol/http/HTTPRequest.hpp"

namespace velto {

// What one responses round has collected so far.
struct HostAgentResponsesRoundState {
    std::string text;
    // Call ids in the order each was first seen.
    std::vector<std::string> callOrder;
    // Call id -> (name, arguments).
    std::map<std::string, std::pair<std::string, std::string>> calls;
};

// Rounds of "codexOAuth" jobs: the provider's responses endpoint, reached
// with the client's OAuth token and account id. The history (chat form) is
// turned into the endpoint's input items on every round; nothing is stored
// on the server between rounds.
class HostAgentResponsesProvider final : public IHostAgentRound {
public:
    static constexpr const char* path = "/backend-api/codex/responses";

    // origin: scheme, host and port, from HostAgentModelEndpoints.
    HostAgentResponsesProvider(HostAgentModelStream stream, std::string origin)
        : stream_(std::move(stream)), origin_(std::move(origin)) {}

    HostAgentRoundResult run(const AmbervaleHostAgentStartRequest& request, const Json& history, const Json& tools,
                             std::weak_ptr<HostAgentJob> job, std::stop_token stop) override {
        return streamResponses(request, history, tools, std::move(job), std::move(stop));
    }

    HostAgentRoundResult streamResponses(const AmbervaleHostAgentStartRequest& request, const Json& history,
                                         const Json& tools, const std::weak_ptr<HostAgentJob>& job,
                                         std::stop_token stop) const;

    // The request without sending it. Throws "Codex OAuth requires account
    // id" (code 2) when the account id is absent or blank.
    HTTPRequest makeRequest(const AmbervaleHostAgentStartRequest& request, const Json& history,
                            const Json& tools) const;
    static Json requestBody(const std::string& model, const Json& history, const Json& tools);
    // The flat form of one chat-form tool definition; none without "function".
    static std::optional<Json> responsesTools(const Json& definition);
    // Handles one line of the stream: text fragments go to the job at once.
    static void parseResponsesEvent(std::string_view line, HostAgentResponsesRoundState& state,
                                    const std::weak_ptr<HostAgentJob>& job);
    // The named calls, in the order their ids were first seen.
    static std::vector<HostAgentToolCall> toolCalls(const HostAgentResponsesRoundState& state);

private:
    HostAgentModelStream stream_;
    std::string origin_;
};

}  // namespace velto
