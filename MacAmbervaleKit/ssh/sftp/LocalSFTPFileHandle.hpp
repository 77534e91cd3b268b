#pragma once

#include <filesystem>

#include "platform/UniqueFd.hpp"

namespace velto {

// One open file of a session, from OPEN to CLOSE.
struct LocalSFTPFileHandle {
    UniqueFd handle;
    std::filesystem::path url;
};

}  // namespace velto
