#include "MacAmbervaleKit/hostagent/HostAgentModelEndpoints.hpp"

#include "MacAmbervaleKit/hostagent/HostAgentGitTools.hpp"
#include "protocol/cloud/VeltoCloudClient.hpp"
#include "protocol/github/GitHubREST.hpp"

namespace velto {
namespace {

std::string withFinalSlash(std::string origin) {
    if (origin.empty() || origin.back() != '/') origin += '/';
    return origin;
}

std::string settingOr(const IUserDefaults& defaults, const char* key, const std::string& builtIn) {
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
    endpoints.githubAPIOrigin = settingOr(defaults, githubAPIOriginKey, GitHubREST::apiBaseURL());
    endpoints.githubWebOrigin =
        withFinalSlash(settingOr(defaults, githubWebOriginKey, HostAgentGitTools::defaultGitHubWebOrigin));
    return endpoints;
}

}  // namespace velto
