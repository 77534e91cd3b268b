#pragma once

#include <memory>

#include "platform/IUserDefaults.hpp"

namespace velto {

// What the proxy helper's approval flow remembers: four flags for this
// launch only, and whether the owner dismissed the prompt (a setting).
struct ProxyHelperApprovalMemory {
    static constexpr const char* dismissedKey = "proxyHelperApproval.dismissed";

    std::shared_ptr<IUserDefaults> defaults;
    bool registrationAttempted = false;
    bool promptedThisLaunch = false;
    bool promptedAffirmativeThisLaunch = false;
    bool helperReloadAttempted = false;

    bool dismissed() const { return defaults && defaults->boolean(dismissedKey).value_or(false); }
};

}  // namespace velto
