#include "MacAmbervaleKit/proxy/AmbervaleProxyHelperApprovalPolicy.hpp"

#include <array>
#include <filesystem>
#include <string_view>

#include "MacAmbervaleKit/proxy/ProxyHelperAvailability.hpp"

namespace velto::AmbervaleProxyHelperApprovalPolicy {

ProxyHelperApprovalAction decide(const ProxyHelperApprovalInput& in) {
    using Known = ProxyHelperApprovalStatus::Known;
    using Kind = ProxyHelperApprovalAction::Kind;
    const auto& availability = in.availability;
    const bool unregistered = ProxyHelperAvailability::is(availability, Known::notRegistered) ||
                              ProxyHelperAvailability::is(availability, Known::notFound);
    const bool waiting = ProxyHelperAvailability::is(availability, Known::requiresApproval);
    if (!unregistered && !waiting) return {Kind::quiet};  // ready or unknown
    if (!in.registrableBundle || !in.helperInBundle) return {Kind::quiet};
    if (unregistered) return {in.registrationAttempted ? Kind::quiet : Kind::register_};
    if (in.hasActiveProfile) return in.promptedAffirmativeThisLaunch ? ProxyHelperApprovalAction{Kind::quiet}
                                                                     : ProxyHelperApprovalAction{Kind::prompt, true};
    if (in.dismissed || in.promptedThisLaunch) return {Kind::quiet};
    return {Kind::prompt, false};
}

bool isRegistrableBundlePath(const std::string& path) {
    static constexpr std::array<std::string_view, 5> buildFolders{"DerivedData", ".build", "build", "tmp", "folders"};
    for (const auto& component : std::filesystem::path(path)) {
        const std::string name = component.string();
        if (name.starts_with(".derivedData")) return false;
        for (const auto folder : buildFolders)
            if (name == folder) return false;
    }
    return true;
}

}  // namespace velto::AmbervaleProxyHelperApprovalPolicy
