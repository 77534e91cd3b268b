#pragma once

#include <optional>
#include <string>

#include "MacAmbervaleKit/proxy/ProxyHelperApprovalStatus.hpp"

namespace velto {

// The texts of the helper's registration state: for log lines, for the
// cloud report and for the report's Portuguese error.
namespace ProxyHelperAvailability {

using Availability = ProxyHelperApprovalStatus::Availability;

// "ready", "requiresApproval", "notRegistered", "notFound", "unknown(<text>)".
std::string description(const Availability& availability);
// "applied", "requires_approval", "unsupported" or "failed".
std::string systemProxyWord(const Availability& availability);
std::optional<std::string> lastErrorText(const Availability& availability);

bool is(const Availability& availability, ProxyHelperApprovalStatus::Known known);

}  // namespace ProxyHelperAvailability
}  // namespace velto
