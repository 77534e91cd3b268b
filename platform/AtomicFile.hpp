#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "protocol/wire/Error.hpp"

namespace velto {

// A file that could not be written; the code is the errno of the step that failed.
class AtomicFileError : public Error {
public:
    AtomicFileError(int code, const std::string& message) : Error("AtomicFile", code, message) {}
};

// Replaces whole files so that a reader, or the next launch after a crash or
// power loss, finds either the old content or the new one, never a mix.
class AtomicFile {
public:
    // Writes `data` to a temporary file in the same folder (close-on-exec),
    // gives it exactly `mode` (the umask plays no part), flushes it to disk,
    // renames it over `path` and flushes the folder. On failure the old file
    // is untouched, the temporary file is removed, and AtomicFileError is thrown.
    static void write(const std::filesystem::path& path, std::string_view data, mode_t mode = 0644);
};

}  // namespace velto
