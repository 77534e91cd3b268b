#include "platform/AtomicFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velto {
namespace {

[[noreturn]] void fail(int code, const std::filesystem::path& path, const char* step) {
    throw AtomicFileError(code, "could not write " + path.string() + ": " + step + ": " + std::strerror(code));
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Makes the rename itself durable. The new content is already in place when
// this runs, so a failure here is not worth failing the write for.
void syncFolder(const std::filesystem::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

void AtomicFile::write(const std::filesystem::path& path, std::string_view data, mode_t mode) {
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    std::string temp = (folder / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) fail(errno, path, "create temporary file");

    const char* step = nullptr;
    if (::fchmod(fd, mode) != 0) step = "set mode";
    else if (!writeAll(fd, data)) step = "write";
    else if (::fsync(fd) != 0) step = "flush";
    int code = step ? errno : 0;
    if (::close(fd) != 0 && !step) {
        step = "close";
        code = errno;
    }
    if (!step && ::rename(temp.c_str(), path.c_str()) != 0) {
        step = "rename";
        code = errno;
    }
    if (step) {
        ::unlink(temp.c_str());
        fail(code, path, step);
    }
    syncFolder(folder);
}

}  // namespace velto
