#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "platform/LogSink.hpp"
#include "protocol/wire/JSONText.hpp"

namespace velto {

// A JSON object kept in one file that the owner may also edit by hand (the
// settings, the fallback secret file). A missing file reads as an empty
// object. A file that cannot be read or is not a JSON object is reported
// once through the log and read as empty; before the next save replaces it,
// its text is kept beside it as "<name>.corrupt" (with the file's mode), so a
// hand edit with a typo is not lost.
class JSONObjectFile {
public:
    // `what` names the file in log lines ("settings file"); `category` is
    // the log category of those lines.
    JSONObjectFile(std::filesystem::path path, mode_t mode, std::string what, std::string category, LogSink log);

    Json load();
    // Pretty-printed with sorted keys, written atomically with the mode.
    // Throws AtomicFileError; the file on disk is then as it was.
    void save(const Json& object);

    const std::filesystem::path& path() const { return path_; }

private:
    void report(const std::string& message) const;

    std::filesystem::path path_;
    mode_t mode_;
    std::string what_;
    std::string category_;
    LogSink log_;
    bool setAsideBeforeSave_ = false;
};

}  // namespace velto
