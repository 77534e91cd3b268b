#pragma once

#include <optional>
#include <string>

#include "protocol/wire/JSONText.hpp"

namespace velto {

// The system proxy state this host reports to the cloud after it applied or
// cleared a profile. Its JSON keys are the camel-case field names.
struct DeviceProxyState {
    // Which user-level settings were applied.
    struct UserScope {
        bool git = false;
        bool ide = false;
        bool env = false;
        bool operator==(const UserScope&) const = default;

        Json toJSON() const;
        static UserScope fromJSON(const Json& json);
    };

    std::string deviceId;
    std::optional<std::string> profileId;  // none after a clear
    std::optional<std::string> appliedAt;
    std::optional<std::string> lastError;
    std::string systemProxy;
    UserScope userScope;

    bool operator==(const DeviceProxyState&) const = default;

    Json toJSON() const;
    static DeviceProxyState fromJSON(const Json& json);
};

}  // namespace velto
