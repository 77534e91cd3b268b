#pragma once

#include <filesystem>

namespace velto {

// velto-security, the keychain tool of the teammates' signing: the signing
// store runs it for a teammate, and the teammate's wrapper scripts run it in
// the teammate's own builds, both inside the teammate's sandbox, which shows
// it read-only at this path.
namespace HostSigningTool {

// Beside the host's program; where tests are built and the program is a
// test's, also where this build puts it. The path beside the host when it is
// in neither place, so that a failing start names where it was looked for.
std::filesystem::path path();

}  // namespace HostSigningTool
}  // namespace velto
