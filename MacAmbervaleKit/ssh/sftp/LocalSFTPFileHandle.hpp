#pragma once

#include <filesystem>

#include "MacAmbervaleKit/ssh/sftp/UniqueFd.hpp"

namespace velto {

// One open file of a session, from OPEN to CLOSE.
struct LocalSFTPFileHandle {
    UniqueFd handle;
    std::filesystem::path url;
};

}  // namespace velto
