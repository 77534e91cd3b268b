#pragma once

#include <string>

#include "MacAmbervaleKit/proxy/ProxyHelperApprovalStatus.hpp"

namespace velto {

// What the approval flow knows when it decides.
struct ProxyHelperApprovalInput {
    ProxyHelperApprovalStatus::Availability availability;
    bool hasActiveProfile = false;
    bool dismissed = false;
    bool promptedThisLaunch = false;
    bool promptedAffirmativeThisLaunch = false;
    bool registrationAttempted = false;
    bool registrableBundle = false;
    bool helperInBundle = false;
    bool operator==(const ProxyHelperApprovalInput&) const = default;
};

// What to do about the helper: ask (plainly, or because a profile waits),
// stay quiet, or register it.
struct ProxyHelperApprovalAction {
    enum class Kind { prompt, quiet, register_ };
    Kind kind = Kind::quiet;
    bool affirmative = false;  // prompt only
    bool operator==(const ProxyHelperApprovalAction&) const = default;
};

namespace AmbervaleProxyHelperApprovalPolicy {

// The first matching row of the decision table wins.
ProxyHelperApprovalAction decide(const ProxyHelperApprovalInput& input);

// A copy that runs from a build output or a temporary folder must not
// register a root service pointing at a file about to vanish.
bool isRegistrableBundlePath(const std::string& path);

}  // namespace AmbervaleProxyHelperApprovalPolicy
}  // namespace velto
