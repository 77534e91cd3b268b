#pragma once

#include <filesystem>

#include "MacAmbervaleKit/files/UniqueFd.hpp"

namespace velto {

// One open file of a session, from OPEN to CLOSE.
struct LocalSFTPFileHandle {
    UniqueFd handle;
    std::filesystem::path url;
};

}  // namespace velto
