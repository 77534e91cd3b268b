#pragma once

#include <filesystem>

namespace velto {

// Where a client path landed: the root that holds it (links resolved), the
// path below that root ("" for the root itself) and the whole absolute path.
struct SFTPJailedPath {
    std::filesystem::path root;
    std::filesystem::path relative;
    std::filesystem::path absolute;

    bool isRoot() const { return relative.empty(); }
};

}  // namespace velto
