#pragma once

#include <cstddef>
#include <vector>

#include "MacAmbervaleKit/ssh/sftp/SFTPNameEntry.hpp"

namespace velto {

// One open folder of a session: the listing taken at OPENDIR, handed out in
// batches; `sent` is how many entries have gone out.
struct LocalSFTPDirectoryHandle {
    std::vector<SFTPNameEntry> listing;
    std::size_t sent = 0;
};

}  // namespace velto
