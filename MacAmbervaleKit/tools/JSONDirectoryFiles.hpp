#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "MacAmbervaleKit/tools/JSONDirectoryFileTime.hpp"
#include "platform/DamagedFileAside.hpp"

namespace velto {

// The file-system reads of a JSON directory store, kept out of the template
// so that every element type shares them.
namespace JSONDirectoryFiles {

// The names of the folder's entries ending in ".json" (case-sensitive),
// hidden ones included, in the order the file system lists them; none when
// the folder cannot be listed.
std::optional<std::vector<std::string>> listJSONFileNames(const std::filesystem::path& folder);

std::optional<FileTime> directoryModificationDate(const std::filesystem::path& folder);

using FileIdentity = DamagedFileAside::FileIdentity;

struct Document {
    std::optional<FileTime> modified;  // taken before the content was read
    std::string bytes;
    FileIdentity identity;
};

// A regular file's content with its modification time. A link, a folder, a
// FIFO or a device under the name is none: nothing is followed out of the
// folder and nothing is waited for.
std::optional<Document> readDocument(const std::filesystem::path& file);

// Calls body(i) once for every i below count, spread over a pool sized to the
// processor cores; the calling thread works too and returns when every call
// has finished. body must not throw. Each worker takes grain consecutive
// indices at a time, and fewer than two runs of grain stay on the calling
// thread: when one call is cheap, waking the pool costs more than it saves.
void forEachIndex(std::size_t count, const std::function<void(std::size_t)>& body, std::size_t grain = 1);

}  // namespace JSONDirectoryFiles
}  // namespace velto
