#pragma once

#include <string>

#include "platform/IUserDefaults.hpp"

namespace velto {

// Where the two model providers send their rounds, and where the GitHub
// tools and git's token header go: built-in addresses, each replaceable by a
// setting in the host's defaults file (a local model server, GitHub
// Enterprise, a test stand-in). A setting is taken only under the rule of the cloud
// address: https, or http to this machine; anything else reads as unset, so
// a hand edit can never send a token in the clear across the network.
struct HostAgentModelEndpoints {
    static constexpr const char* defaultResponsesOrigin = "https://chatgpt.com";
    static constexpr const char* defaultChatCompletionsBaseURL = "https://api.openai.com/v1";
    static constexpr const char* responsesOriginKey = "velto.hostAgent.responsesOrigin";
    static constexpr const char* chatCompletionsBaseURLKey = "velto.hostAgent.chatCompletionsBaseURL";
    static constexpr const char* githubAPIOriginKey = "velto.hostAgent.githubAPIOrigin";
    static constexpr const char* githubWebOriginKey = "velto.hostAgent.githubWebOrigin";

    std::string responsesOrigin = defaultResponsesOrigin;
    std::string chatCompletionsBaseURL = defaultChatCompletionsBaseURL;
    std::string githubAPIOrigin;
    // Ends in "/", as git's per-address settings expect of an origin.
    std::string githubWebOrigin;

    static HostAgentModelEndpoints read(const IUserDefaults& defaults);
};

}  // namespace velto
