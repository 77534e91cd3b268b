#pragma once

#include <filesystem>
#include <optional>

#include "platform/ThreadFileIdentity.hpp"
#include "platform/UniqueFd.hpp"

namespace velto {

// One open file of a session, from OPEN to CLOSE.
struct LocalSFTPFileHandle {
    UniqueFd handle;
    std::filesystem::path url;
    // Whose file access changes through the handle use (the session's roots').
    std::optional<ThreadFileIdentity::Identity> fileIdentity{};
};

}  // namespace velto
