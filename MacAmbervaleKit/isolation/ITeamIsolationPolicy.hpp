#pragma once

#include <filesystem>
#include <string>

namespace velto {

// The owner's side of team isolation, as the runtime drives it: the cloud's
// signed policy arms or disarms it, sign-out disarms it, and the owner's
// projects folder is the root while it is off. The servers use ITeamIsolation.
class ITeamIsolationPolicy {
public:
    virtual ~ITeamIsolationPolicy() = default;

    virtual bool isArmed() const = 0;
    // True when the policy verified and was not older than the last one;
    // false when refused, changing nothing.
    virtual bool applyIsolationPolicy(const std::string& token, const std::string& keyX, const std::string& deviceID) = 0;
    virtual void disarm() = 0;
    // Written under the controller's own lock.
    virtual void setSharedRoot(std::filesystem::path root) = 0;
};

}  // namespace velto
