#include "protocol/cloud/CloudDownloadFile.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "protocol/wire/Error.hpp"

namespace velto {
namespace {

Error writeError(int code) { return Error("CloudDownload", code, "The release archive could not be written."); }

}  // namespace

CloudDownloadFile::CloudDownloadFile(const std::filesystem::path& folder) {
    std::string pattern = (folder / ".velto-download-XXXXXX").string();
    // mkostemp creates the file 0600 and exclusively: nothing else can have
    // it open or have put a link in its place.
    fd_ = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) throw writeError(errno);
    path_ = pattern;
}

CloudDownloadFile::~CloudDownloadFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(path_.c_str());
}

bool CloudDownloadFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

void CloudDownloadFile::commit(const std::filesystem::path& destination) {
    if (::fsync(fd_) != 0) throw writeError(errno);
    const int closed = ::close(fd_);
    fd_ = -1;
    if (closed != 0) throw writeError(errno);
    if (::rename(path_.c_str(), destination.c_str()) != 0) {
        // Whatever else sits under the name (an empty folder, say) goes first.
        std::error_code ignored;
        std::filesystem::remove(destination, ignored);
        if (::rename(path_.c_str(), destination.c_str()) != 0) throw writeError(errno);
    }
    committed_ = true;
}

}  // namespace velto
