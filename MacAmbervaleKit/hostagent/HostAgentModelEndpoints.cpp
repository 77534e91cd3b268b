#include "MacAmbervaleKit/hostagent/HostAgentModelEndpoints.hpp"

#include "protocol/cloud/VeltoCloudClient.hpp"

namespace velto {
namespace {

std::string settingOr(const IUserDefaults& defaults, const char* key, const char* builtIn) {
    if (const auto stored = defaults.string(key)) {
        if (auto accepted = VeltoCloudClient::normalizedBaseURL(*stored)) return *accepted;
    }
    return builtIn;
}

}  // namespace

HostAgentModelEndpoints HostAgentModelEndpoints::read(const IUserDefaults& defaults) {
    HostAgentModelEndpoints endpoints;
    endpoints.responsesOrigin = settingOr(defaults, responsesOriginKey, defaultResponsesOrigin);
    endpoints.chatCompletionsBaseURL = settingOr(defaults, chatCompletionsBaseURLKey, defaultChatCompletionsBaseURL);
    return endpoints;
}

}  // namespace velto
