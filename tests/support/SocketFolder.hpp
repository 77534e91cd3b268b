#pragma once

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace velto::test {

// A folder of a test's own for the Unix sockets it binds, made directly
// under /tmp, whatever TMPDIR or the depth of the checkout and its build
// tree: a socket's path must fit in the 108 bytes of sun_path. Removed with
// its contents afterwards.
class SocketFolder {
public:
    SocketFolder() {
        std::string pattern = "/tmp/velto-sock-XXXXXX";
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
        path_ = pattern;
    }
    ~SocketFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    SocketFolder(const SocketFolder&) = delete;
    SocketFolder& operator=(const SocketFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// The address of the Unix socket at `path`. A path that does not fit is an
// error that names it, never a truncated address or an overflow.
inline sockaddr_un unixSocketAddress(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof address.sun_path) {
        throw std::length_error("socket path of " + std::to_string(text.size()) + " bytes does not fit in " +
                                std::to_string(sizeof address.sun_path - 1) + ": " + text);
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

}  // namespace velto::test
