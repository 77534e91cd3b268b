#pragma once

#include <optional>
#include <string>

#include "platform/TeammateSandbox.hpp"

namespace velto::test {

// Why a teammate's command cannot run in a real sandbox here (no bubblewrap,
// no user namespaces, no relay program), if it cannot: tests that need one
// skip with this reason.
inline std::optional<std::string> sandboxUnavailable(TeammateSandbox& sandbox = TeammateSandbox::shared()) {
    try {
        sandbox.program();
        sandbox.execProgram();
        return std::nullopt;
    } catch (const TeammateSandboxError& error) {
        return error.message();
    }
}

}  // namespace velto::test
