#pragma once

// Release archives the updater tests write with libarchive: a zip as
// releases come, or a tar for the entry types a zip cannot hold.

#include <archive.h>
#include <archive_entry.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace velto::test {

struct ArchiveEntry {
    ArchiveEntry(std::string path, unsigned type = AE_IFREG, unsigned mode = 0644, std::string data = {},
                 std::string linkTarget = {})
        : path(std::move(path)), type(type), mode(mode), data(std::move(data)), linkTarget(std::move(linkTarget)) {}

    std::string path;
    unsigned type;
    unsigned mode;
    std::string data;
    // The target of a symbolic link.
    std::string linkTarget;
    // The earlier entry this one is a hard link to (tar only).
    std::string hardlink = {};
};

enum class ArchiveFormat { zip, tar };

inline void writeArchive(const std::filesystem::path& path, ArchiveFormat format,
                         const std::vector<ArchiveEntry>& entries) {
    std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(), &archive_write_free);
    if (format == ArchiveFormat::zip) {
        archive_write_set_format_zip(writer.get());
    } else {
        archive_write_set_format_pax_restricted(writer.get());
    }
    ASSERT_EQ(archive_write_open_filename(writer.get(), path.c_str()), ARCHIVE_OK);
    for (const auto& e : entries) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), &archive_entry_free);
        archive_entry_set_pathname(entry.get(), e.path.c_str());
        archive_entry_set_filetype(entry.get(), e.type);
        archive_entry_set_perm(entry.get(), e.mode);
        if (e.type == AE_IFLNK) archive_entry_set_symlink(entry.get(), e.linkTarget.c_str());
        if (!e.hardlink.empty()) archive_entry_set_hardlink(entry.get(), e.hardlink.c_str());
        if (e.type == AE_IFCHR || e.type == AE_IFBLK) archive_entry_set_rdev(entry.get(), makedev(1, 3));
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.data.size()));
        ASSERT_EQ(archive_write_header(writer.get(), entry.get()), ARCHIVE_OK) << e.path;
        if (!e.data.empty()) archive_write_data(writer.get(), e.data.data(), e.data.size());
    }
    ASSERT_EQ(archive_write_close(writer.get()), ARCHIVE_OK);
}

}  // namespace velto::test
