#include "app/ui/CloudAuthMode.hpp"

namespace velto::CloudAuthModes {

std::string rawValue(CloudAuthMode mode) {
    return mode == CloudAuthMode::signIn ? "Sign in" : "Create account";
}

std::optional<CloudAuthMode> fromRawValue(const std::string& raw) {
    for (CloudAuthMode mode : allCases) {
        if (rawValue(mode) == raw) return mode;
    }
    return std::nullopt;
}

}  // namespace velto::CloudAuthModes
