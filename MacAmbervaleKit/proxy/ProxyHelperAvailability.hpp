#pragma once

#include <optional>
#include <string>
#include <variant>

namespace velto {

// The helper's registration state, and its texts: for log lines, for the
// cloud report and for the report's Portuguese error.
namespace ProxyHelperAvailability {

// Whether the system runs the helper: a fixed state, or unknown with the reason.
struct Unknown {
    std::string reason;
    bool operator==(const Unknown&) const = default;
};
enum class Known { ready, requiresApproval, notRegistered, notFound };
using Availability = std::variant<Unknown, Known>;

// "ready", "requiresApproval", "notRegistered", "notFound", "unknown(<text>)".
std::string description(const Availability& availability);
// "applied", "requires_approval", "unsupported" or "failed".
std::string systemProxyWord(const Availability& availability);
std::optional<std::string> lastErrorText(const Availability& availability);

bool is(const Availability& availability, Known known);

}  // namespace ProxyHelperAvailability
}  // namespace velto
