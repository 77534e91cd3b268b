#include "MacAmbervaleKit/proxy/ProxyHelperApprovalStatus.hpp"

#include "MacAmbervaleKit/proxy/ProxyHelperApprovalPrompt.hpp"

namespace velto {
namespace {

// The product's public web site, named where the helper is missing.
constexpr const char* kProductSiteHost = "velto.dev";

const char* kProfileSentence =
    " A proxy profile is published for this account and is waiting to be applied to the whole system.";

}  // namespace

ProxyHelperApprovalStatus ProxyHelperApprovalStatus::make(Availability availability,
                                                          std::optional<std::string> registrationError,
                                                          bool hasActiveProfile, bool dismissed,
                                                          bool registrableBundle, bool helperInBundle) {
    ProxyHelperApprovalStatus status;
    if (const auto* known = std::get_if<Known>(&availability)) {
        switch (*known) {
            case Known::ready: status.level = Level::ready; break;
            case Known::requiresApproval: status.level = Level::awaitingApproval; break;
            case Known::notRegistered:
            case Known::notFound: status.level = helperInBundle ? Level::notRegistered : Level::helperMissing; break;
        }
    } else {
        status.level = Level::unknown;
    }
    status.availability = std::move(availability);
    status.registrationError = std::move(registrationError);
    status.hasActiveProfile = hasActiveProfile;
    status.dismissed = dismissed;
    status.registrableBundle = registrableBundle;
    status.helperInBundle = helperInBundle;
    return status;
}

const char* ProxyHelperApprovalStatus::levelName(Level level) {
    switch (level) {
        case Level::ready: return "ready";
        case Level::awaitingApproval: return "awaitingApproval";
        case Level::notRegistered: return "notRegistered";
        case Level::helperMissing: return "helperMissing";
        case Level::unknown: return "unknown";
    }
    return "unknown";
}

std::string ProxyHelperApprovalStatus::title() const {
    switch (level) {
        case Level::ready: return "System proxy helper: approved";
        case Level::awaitingApproval: return "System proxy helper: waiting for your approval";
        case Level::notRegistered: return "System proxy helper: not registered yet";
        case Level::helperMissing: return "System proxy helper: not in this build";
        case Level::unknown: return "System proxy helper: state unreadable";
    }
    return "";
}

std::string ProxyHelperApprovalStatus::detail() const {
    const std::string profile = hasActiveProfile ? kProfileSentence : "";
    const std::string name = ProxyHelperApprovalPrompt::appDisplayName;
    if (registrationError)
        return "Registering the helper failed: " + *registrationError +
               " The system-wide proxy stays off; git, the IDE and environment variables keep working.";
    switch (level) {
        case Level::awaitingApproval:
            // The button is named only where the window shows it.
            return "The helper is registered and waits for an administrator to approve this account for “" + name +
                   "”: run “" + ProxyHelperApprovalPrompt::approvalStep + "”" +
                   (canOpenLoginItems() ? std::string(" (") + ProxyHelperApprovalPrompt::openButtonTitle +
                                              " puts the exact command on the clipboard)"
                                        : std::string()) +
                   ". Until then only the user "
                   "scope (git, IDE, environment) uses the proxy. No relaunch is needed after you approve — the "
                   "state re-reads itself." +
                   profile;
        case Level::notRegistered:
            if (!registrableBundle)
                return "This copy runs from a build or temporary location, so the privileged helper is not "
                       "registered from here — registering a root daemon would point the system at a binary that is "
                       "about to be deleted. Copy the folder that holds bin/VeltoMacAmbervale and libexec/VeltoProxyHelper "
                       "to a lasting place (such as /opt/velto) and run it from there; git, the IDE and environment "
                       "variables are unaffected.";
            return std::string("The helper is in this build but the system does not have it registered yet, so the system-wide proxy "
                   "(PAC) cannot be applied — only git, the IDE and environment variables. Registration happens at "
                   "launch; then an administrator approves it with “") + ProxyHelperApprovalPrompt::approvalStep +
                   "”." +
                   profile;
        case Level::helperMissing:
            return std::string("This build does not carry the privileged helper "
                               "(libexec/VeltoProxyHelper in the installed folder), so the system-wide proxy cannot be "
                               "applied at all. Install a complete build from ") +
                   kProductSiteHost + " — git, the IDE and environment variables are unaffected.";
        case Level::unknown:
            return "The helper state could not be read. git, the IDE and environment variables keep working; the "
                   "system-wide proxy is not applied.";
        case Level::ready:
            return "Approved. The helper applies your account's system proxy (PAC) to every network service on this "
                   "computer.";
    }
    return "";
}

bool ProxyHelperApprovalStatus::canOpenLoginItems() const {
    if (!registrableBundle || !helperInBundle) return false;
    return level == Level::awaitingApproval || (level == Level::notRegistered && !registrationError);
}

std::string ProxyHelperApprovalStatus::systemProxyWord() const {
    if (registrationError) return "failed";
    if (level == Level::helperMissing) return "unsupported";
    return ProxyHelperAvailability::systemProxyWord(availability);
}

std::optional<std::string> ProxyHelperApprovalStatus::lastErrorText() const {
    if (registrationError) return "Falha ao registrar o helper de proxy de sistema: " + *registrationError;
    if (level == Level::ready) return std::nullopt;
    return ProxyHelperAvailability::lastErrorText(availability);
}

}  // namespace velto
