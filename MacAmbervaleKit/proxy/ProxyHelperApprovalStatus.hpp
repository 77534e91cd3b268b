#pragma once

#include <optional>
#include <string>

#include "MacAmbervaleKit/proxy/ProxyHelperAvailability.hpp"

namespace velto {

// The privileged proxy helper's state as the owner sees it.
struct ProxyHelperApprovalStatus {
    enum class Level { ready, awaitingApproval, notRegistered, helperMissing, unknown };

    // Whether the system runs the helper: a fixed state, or unknown with the reason.
    using Unknown = ProxyHelperAvailability::Unknown;
    using Known = ProxyHelperAvailability::Known;
    using Availability = ProxyHelperAvailability::Availability;

    Level level = Level::unknown;
    Availability availability = Unknown{"ainda não consultado"};
    std::optional<std::string> registrationError;
    bool hasActiveProfile = false;
    bool dismissed = false;
    bool registrableBundle = true;
    bool helperInBundle = true;

    bool operator==(const ProxyHelperApprovalStatus&) const = default;

    // A status whose level follows from the availability and whether the
    // helper is in the bundle.
    static ProxyHelperApprovalStatus make(Availability availability, std::optional<std::string> registrationError,
                                          bool hasActiveProfile, bool dismissed, bool registrableBundle,
                                          bool helperInBundle);

    std::string title() const;
    std::string detail() const;
    bool canOpenLoginItems() const;
    // The system part of the cloud report, and its Portuguese error text.
    std::string systemProxyWord() const;
    std::optional<std::string> lastErrorText() const;
    // The level's case name, for log lines.
    static const char* levelName(Level level);
};

}  // namespace velto
