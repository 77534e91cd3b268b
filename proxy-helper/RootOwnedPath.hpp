#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/UniqueFd.hpp"

namespace velto {

// Paths that root reads or writes for an administrator. Every folder from /
// down, and the file itself, is opened by descriptor one component at a
// time without following links, and each must belong to root and be
// writable by root alone. So no other account can swap any part of the path,
// and what passed the check is the very thing that is read or written.
// Failures throw std::runtime_error naming the path that failed.
class RootOwnedPath {
public:
    // A regular file, open for reading, and the folder that holds it.
    struct File {
        UniqueFd folder;
        std::string name;
        UniqueFd fd;
        struct stat status {};

        // Whether the name still names the file that was opened and checked.
        bool stillNamed() const;
    };

    // The folder at the absolute path, opened read-only.
    static UniqueFd openFolder(const std::filesystem::path& path);
    static File openFile(const std::filesystem::path& path);

    // Owned by root; neither its group nor others can write it.
    static bool rootOnly(const struct stat& status);
};

}  // namespace velto
