#pragma once

namespace velto::AmbervaleCodeSigningCapabilities {

// Whether this build may use the platform's native Sign in with Apple. Linux
// has no code-signing entitlements and no native Apple ID credential, so the
// answer is always no and the owner signs in with Apple through the browser.
constexpr bool hasSignInWithApple() { return false; }

}  // namespace velto::AmbervaleCodeSigningCapabilities
