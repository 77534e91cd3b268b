#include "platform/JSONObjectFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/AtomicFile.hpp"
#include "protocol/wire/Error.hpp"

namespace velto {
namespace {

struct ReadResult {
    std::optional<std::string> text;  // none: missing or unreadable
    int error = 0;                    // errno when unreadable, 0 when missing
};

ReadResult readWholeFile(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {std::nullopt, errno == ENOENT ? 0 : errno};
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            ::close(fd);
            return {std::nullopt, error};
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return {std::move(text), 0};
}

}  // namespace

JSONObjectFile::JSONObjectFile(std::filesystem::path path, mode_t mode, std::string what, std::string category,
                               LogSink log)
    : path_(std::move(path)), mode_(mode), what_(std::move(what)), category_(std::move(category)), log_(std::move(log)) {}

Json JSONObjectFile::load() {
    setAsideBeforeSave_ = false;
    ReadResult read = readWholeFile(path_);
    std::string problem;
    if (!read.text) {
        if (read.error == 0) return Json::object();
        problem = std::strerror(read.error);
    } else {
        try {
            Json parsed = parseJSON(*read.text);
            if (parsed.is_object()) return parsed;
            problem = "it does not hold a JSON object";
        } catch (const DecodingError& e) {
            problem = e.what();
        }
    }
    setAsideBeforeSave_ = true;
    report(what_ + " " + path_.string() + " is unreadable (" + problem + "); reading it as empty; the next change replaces it and keeps the old text as " + path_.filename().string() + ".corrupt");
    return Json::object();
}

void JSONObjectFile::save(const Json& object) {
    if (setAsideBeforeSave_) {
        std::filesystem::path aside = path_;
        aside += ".corrupt";
        // Gone already (removed by hand) is fine; the new file replaces nothing then.
        if (std::rename(path_.c_str(), aside.c_str()) == 0) {
            ::chmod(aside.c_str(), mode_);
        } else if (errno != ENOENT) {
            report("could not keep the unreadable " + what_ + " aside as " + aside.string() + " (" + std::strerror(errno) + ")");
        }
        setAsideBeforeSave_ = false;
    }
    AtomicFile::write(path_, writeStoredJSON(object) + "\n", mode_);
}

void JSONObjectFile::report(const std::string& message) const {
    if (log_) log_(message, category_);
}

}  // namespace velto
