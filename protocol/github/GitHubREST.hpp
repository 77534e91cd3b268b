#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "protocol/github/GitHubError.hpp"
#include "protocol/http/HTTPClient.hpp"
#include "protocol/wire/JSONText.hpp"

namespace velto {

// The agent's GitHub tools over GitHub's REST API, the URL fetch tool, and
// the pieces of GitHub's device-flow sign-in. Stateless: every call is one
// request (a fetch may follow redirects), and nothing is remembered.
//
// Calls that reach the network block the calling thread for the whole
// transfer: run them on a job's own thread, never on the main actor.
namespace GitHubREST {

// The REST API origin (https, no trailing "/"); every REST path goes after it.
const std::string& apiBaseURL();
// Device-flow sign-in addresses on GitHub's web origin.
const std::string& deviceCodeURL();
const std::string& accessTokenURL();
const std::string& verificationURL();
inline constexpr std::string_view oauthScopes = "repo gist workflow read:org user:email";
// The most of a fetched body a model is shown.
inline constexpr std::size_t maxFetchBytes = 250000;

// Tools that change files, repositories or GitHub, tools that only read,
// and both together.
const std::set<std::string, std::less<>>& mutatingToolNames();
const std::set<std::string, std::less<>>& readOnlyToolNames();
const std::set<std::string, std::less<>>& extendedToolNames();

struct DeviceCode {
    std::string deviceCode;
    std::string userCode;
    std::string verificationURI;
    std::int64_t intervalSeconds = 5;
    std::int64_t expiresIn = 900;

    bool operator==(const DeviceCode&) const = default;
};

// What a tool answers the model.
struct ToolResult {
    std::string text;
    bool isError = false;

    bool operator==(const ToolResult&) const = default;
};

// The process-wide client the tools use unless told otherwise.
std::shared_ptr<const HTTPClient> sharedClient();

// Where GitHub requests go and what carries them. The token is only ever
// sent to apiOrigin; tests point it (and the client's trust) at a stand-in.
struct Connection {
    std::string apiOrigin = apiBaseURL();
    std::shared_ptr<const HTTPClient> client = sharedClient();
    // No byte moving for this long fails the request.
    std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};
    // A stop request ends the request at once (a cancelled job's).
    std::stop_token stop{};
};

// Runs one "github_" tool with its arguments object. Never throws: every
// failure is an answer with the error flag set.
ToolResult runTool(const std::string& name, const Json& arguments, const std::optional<std::string>& token,
                   const Connection& connection = {});

// One authorised REST request; the reply body of a 2xx answer. Throws
// GitHubError for a refused path or a non-2xx status, HTTPError for a
// failed transfer.
std::string request(const std::string& token, const std::string& method, const std::string& path,
                    const std::optional<Json>& body, const Connection& connection = {});
// The same, read as a JSON object; GitHub's error objects throw their message.
Json requestObject(const std::string& token, const std::string& method, const std::string& path,
                   const std::optional<Json>& body, const Connection& connection = {});

DeviceCode parseDeviceCode(std::string_view data);
// The access token, or none while the user has not yet authorised.
std::optional<std::string> parseTokenPoll(std::string_view data);

// Lenient readings of model- and GitHub-supplied values; null counts as absent.
std::optional<std::int64_t> intValue(const Json& value);
bool boolValue(const Json& value, bool fallback);

std::string normalizePath(std::string_view path);
bool isRootPath(std::string_view path, std::string_view root);
bool isInsideRoot(std::string_view path, std::string_view root, const std::optional<std::string>& extraRoot);

// One GET of an https address, the body as text up to maxFetchBytes. Sends
// no credentials; a stop request ends it at once. otherComputersOnly: made
// for a teammate, it reaches no address of this computer, redirects
// included (HTTPRequest::otherComputersOnly). Never throws.
ToolResult fetchURL(const std::string& url, const HTTPClient& client = *sharedClient(), std::stop_token stop = {},
                    bool otherComputersOnly = false);

}  // namespace GitHubREST
}  // namespace velto
