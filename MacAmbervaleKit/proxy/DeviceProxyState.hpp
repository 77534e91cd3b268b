#pragma once

#include <optional>
#include <string>

namespace velto {

// The system proxy state this host reports to the cloud.
struct DeviceProxyState {
    struct UserScope {
        bool git = false;
        bool ide = false;
        bool env = false;
        bool operator==(const UserScope&) const = default;
    };

    std::string deviceId;
    std::optional<std::string> profileId;
    std::optional<std::string> appliedAt;
    std::optional<std::string> lastError;
    std::string systemProxy;
    UserScope userScope;

    bool operator==(const DeviceProxyState&) const = default;
};

}  // namespace velto
