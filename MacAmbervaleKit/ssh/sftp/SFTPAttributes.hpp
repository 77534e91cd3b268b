#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velto {

class SFTPPacketReader;
class SFTPPacketWriter;

// The attributes of a file as version 3 of the protocol carries them: each
// group is present or absent. Owner and group travel together, and so do the
// two times (whole seconds since 1970).
struct SFTPAttributes {
    std::optional<std::uint64_t> size;
    std::optional<std::uint32_t> uid;
    std::optional<std::uint32_t> gid;
    std::optional<std::uint32_t> permissions;  // file type and mode bits, as in st_mode
    std::optional<std::uint32_t> accessTime;
    std::optional<std::uint32_t> modificationTime;
    std::vector<std::pair<std::string, std::string>> extended;

    void write(SFTPPacketWriter& writer) const;
    static SFTPAttributes read(SFTPPacketReader& reader);

    // What a client is told about a file: what lstat or stat says of it: its
    // size (a folder's and a link's as the file system counts them), owner
    // and group as numbers, type and mode bits, and its two times.
    static SFTPAttributes from(const struct stat& info);

    bool isDirectory() const;

    friend bool operator==(const SFTPAttributes&, const SFTPAttributes&) = default;
};

}  // namespace velto
