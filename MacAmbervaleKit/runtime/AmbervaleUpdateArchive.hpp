#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace velto {

// Unpacks a release's zip archive into an empty folder, refusing every entry
// that could land or point outside it: an absolute path, a ".." part, a
// link whose target leaves the folder, a hard link, a device, a FIFO or a
// socket, and set-user-ID or set-group-ID bits. Modes are kept apart from
// those bits, within the umask.
namespace AmbervaleUpdateArchive {

struct Limits {
    std::uint64_t totalBytes = std::uint64_t{2} << 30;
    std::size_t entries = 100000;
};

// Throws the updater's installFailed naming the entry that was refused or
// what the archive reader said; what was unpacked before stays for the
// caller to remove.
void extract(const std::filesystem::path& archive, const std::filesystem::path& into, Limits limits = {});
// The same from an open archive: the caller unpacks the very file it hashed.
void extract(int archiveFD, const std::filesystem::path& into, Limits limits = {});

}  // namespace AmbervaleUpdateArchive
}  // namespace velto
