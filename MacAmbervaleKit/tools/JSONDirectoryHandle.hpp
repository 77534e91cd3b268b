#pragma once

#include <dirent.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MacAmbervaleKit/tools/JSONDirectoryFileTime.hpp"

namespace velto {

// A JSON directory store's folder, opened once for one look at it. The
// listing and every entry's metadata are read relative to the one
// descriptor: each entry's lookup then walks a single name instead of the
// folder's whole path again (over a thousand documents that walk was most of
// a validation's cost), and every read sees the same folder even when its
// path is swapped for another meanwhile.
class JSONDirectoryHandle {
public:
    // None when the folder cannot be opened for listing.
    static std::optional<JSONDirectoryHandle> open(const std::filesystem::path& folder);

    // The names of the folder's entries ending in ".json" (case-sensitive),
    // hidden ones included, in the order the file system lists them; none
    // when the listing fails part-way.
    std::optional<std::vector<std::string>> listJSONFileNames();

    std::optional<JSONDirectoryFiles::FileTime> modificationDate() const;

    // The entry's own time: a link is not followed, as the documents' reads
    // never follow one either.
    std::optional<JSONDirectoryFiles::FileTime> fileModificationDate(const std::string& name) const;

private:
    struct CloseDir {
        void operator()(DIR* dir) const { ::closedir(dir); }
    };

    explicit JSONDirectoryHandle(DIR* dir) : dir_(dir) {}

    std::unique_ptr<DIR, CloseDir> dir_;
};

}  // namespace velto
