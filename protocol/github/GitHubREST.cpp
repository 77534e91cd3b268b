#include "protocol/github/GitHubREST.hpp"

#include <cmath>
#include <limits>

#include "protocol/wire/NumberText.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto::GitHubREST {
namespace {

const std::string& webOrigin() {
    static const std::string origin = VELTO_GITHUB_WEB_ORIGIN;
    return origin;
}

}  // namespace

const std::string& apiBaseURL() {
    static const std::string origin = VELTO_GITHUB_API_ORIGIN;
    return origin;
}

const std::string& deviceCodeURL() {
    static const std::string url = webOrigin() + "/login/device/code";
    return url;
}

const std::string& accessTokenURL() {
    static const std::string url = webOrigin() + "/login/oauth/access_token";
    return url;
}

const std::string& verificationURL() {
    static const std::string url = webOrigin() + "/login/device";
    return url;
}

const std::set<std::string, std::less<>>& mutatingToolNames() {
    static const std::set<std::string, std::less<>> names{
        "create_dir",   "move_path",          "delete_path",         "git_init",
        "git_clone",    "git_commit",         "git_push",            "git_checkout",
        "github_create_repo", "github_create_issue", "github_create_pr", "github_create_gist"};
    return names;
}

const std::set<std::string, std::less<>>& readOnlyToolNames() {
    static const std::set<std::string, std::less<>> names{"search_code", "git_status", "github_whoami",
                                                          "github_list_repos", "fetch_url"};
    return names;
}

const std::set<std::string, std::less<>>& extendedToolNames() {
    static const std::set<std::string, std::less<>> names = [] {
        auto all = mutatingToolNames();
        all.insert(readOnlyToolNames().begin(), readOnlyToolNames().end());
        return all;
    }();
    return names;
}

std::shared_ptr<const HTTPClient> sharedClient() {
    static const auto client = std::make_shared<const HTTPClient>();
    return client;
}

std::optional<std::int64_t> intValue(const Json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_float()) {
        // Beyond the 64-bit range (or not a number at all) there is no whole
        // number to give; 2^63 itself is already out of range.
        const double number = std::trunc(value.get<double>());
        if (!std::isfinite(number) || number < -9223372036854775808.0 || number >= 9223372036854775808.0) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(number);
    }
    if (value.is_string()) return parseDecimalInteger(value.get_ref<const std::string&>());
    return std::nullopt;
}

bool boolValue(const Json& value, bool fallback) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number_float()) return value.get<double>() != 0;
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() != 0;
    if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
    if (value.is_string()) {
        const std::string lower = UnicodeText::lowercased(value.get_ref<const std::string&>());
        return lower == "1" || lower == "true" || lower == "yes";
    }
    return fallback;
}

}  // namespace velto::GitHubREST
