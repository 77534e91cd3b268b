#include "protocol/github/GitHubREST.hpp"

#include <algorithm>

#include "protocol/http/HTTPURL.hpp"

namespace velto::GitHubREST {
namespace {

std::string textOr(const Json& object, const char* key, const std::string& fallback) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : fallback;
}

std::optional<std::int64_t> intField(const Json& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() ? std::nullopt : intValue(*found);
}

}  // namespace

DeviceCode parseDeviceCode(std::string_view data) {
    const Json object = parseJSON(data);
    if (!object.is_object()) throw GitHubError("Invalid device-code JSON");
    DeviceCode code;
    code.deviceCode = textOr(object, "device_code", "");
    code.userCode = textOr(object, "user_code", "");
    code.verificationURI = textOr(object, "verification_uri", verificationURL());
    code.intervalSeconds = std::max<std::int64_t>(intField(object, "interval").value_or(5), 1);
    code.expiresIn = std::max<std::int64_t>(intField(object, "expires_in").value_or(900), 30);
    if (code.deviceCode.empty() || code.userCode.empty() || !HTTPURL::parse(code.verificationURI)) {
        throw GitHubError("GitHub device-code response missing fields");
    }
    return code;
}

std::optional<std::string> parseTokenPoll(std::string_view data) {
    const Json object = parseJSON(data);
    if (!object.is_object()) return std::nullopt;
    if (const auto error = object.find("error"); error != object.end() && error->is_string()) {
        const std::string code = error->get<std::string>();
        if (code == "authorization_pending" || code == "slow_down") return std::nullopt;
        throw GitHubError(textOr(object, "error_description", code));
    }
    std::string token = textOr(object, "access_token", "");
    if (token.empty()) return std::nullopt;
    return token;
}

}  // namespace velto::GitHubREST
