#pragma once

#include <array>
#include <optional>
#include <string>

namespace velto {

// The two things the sign-in panel's e-mail form can do; the raw text is
// also what the mode's button and the submit button say.
enum class CloudAuthMode {
    signIn,
    create,
};

namespace CloudAuthModes {

inline constexpr std::array<CloudAuthMode, 2> allCases{CloudAuthMode::signIn, CloudAuthMode::create};

// "Sign in" or "Create account".
std::string rawValue(CloudAuthMode mode);
// Exactly one of the two raw texts; nothing for any other text.
std::optional<CloudAuthMode> fromRawValue(const std::string& raw);

}  // namespace CloudAuthModes

}  // namespace velto
