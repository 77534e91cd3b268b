#pragma once

#include <memory>
#include <optional>

#include "MacAmbervaleKit/ssh/TerminalRequest.hpp"
#include "MacAmbervaleKit/ssh/shell/DurableShellSessionStore.hpp"

namespace velto {

// The shell one attach serves: a new one, or one taken back from the parked
// shell store. The shell delegate hands it out, the session that serves the
// attach takes it.
struct ShellAttachment {
    std::unique_ptr<DurableShellSessionStore::ParkedSession> shell;
    bool reattached = false;
    // The terminal the attaching client asked for: a resumed shell still has
    // the window of the client that left it, and takes this one's.
    std::optional<TerminalRequest> terminal = std::nullopt;
};

}  // namespace velto
