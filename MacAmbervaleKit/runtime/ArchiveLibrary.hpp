#pragma once

#include <archive.h>
#include <archive_entry.h>

namespace velto {

// libarchive, opened the first time a release archive is unpacked: the
// library and the dozen compression and XML libraries it brings are not
// mapped and bound while the host starts. Call through libarchive():
// libarchive().read_new(). get() throws std::runtime_error when it cannot
// be opened.
class ArchiveLibrary {
public:
    static const ArchiveLibrary& get();

    // The functions the unpacker calls, under libarchive's names without "archive_".
#define VELTO_ARCHIVE_FUNCTIONS(X)                                                                          \
    X(read_new) X(read_free) X(read_support_format_zip) X(read_open_filename) X(read_next_header)           \
    X(read_data_block) X(write_disk_new) X(write_disk_set_options) X(write_header) X(write_data_block)      \
    X(write_finish_entry) X(write_close) X(write_free) X(error_string) X(entry_pathname)                   \
    X(entry_copy_pathname) X(entry_filetype) X(entry_mode) X(entry_size) X(entry_size_is_set)              \
    X(entry_symlink) X(entry_hardlink)

#define VELTO_ARCHIVE_POINTER(name) decltype(&::archive_##name) name = nullptr;
    VELTO_ARCHIVE_FUNCTIONS(VELTO_ARCHIVE_POINTER)
#undef VELTO_ARCHIVE_POINTER

private:
    ArchiveLibrary();
};

inline const ArchiveLibrary& libarchive() { return ArchiveLibrary::get(); }

}  // namespace velto
