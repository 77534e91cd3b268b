#include "proxy-helper/ProxyHelperLog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "protocol/wire/JSONDate.hpp"

namespace velto {

ProxyHelperLog::ProxyHelperLog(std::filesystem::path path, std::uintmax_t capBytes)
    : path_(std::move(path)), capBytes_(capBytes) {}

int ProxyHelperLog::open() const {
    return ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
}

std::string ProxyHelperLog::escaped(const std::string& message) {
    std::string out;
    out.reserve(message.size());
    for (unsigned char c : message) {
        if (c < 0x20 || c == 0x7f) {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02x", c);
            out += code;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void ProxyHelperLog::line(const std::string& message) {
    const std::string text = "[" + formatISO8601(std::chrono::system_clock::now()) + "] " + escaped(message) + "\n";
    std::lock_guard guard(lock_);
    int fd = open();
    if (fd < 0) return;
    struct stat status {};
    if (::fstat(fd, &status) == 0 && status.st_size > 0 &&
        static_cast<std::uintmax_t>(status.st_size) + text.size() > capBytes_) {
        ::close(fd);
        const std::string old = path_.string() + ".1";
        if (::rename(path_.c_str(), old.c_str()) != 0) return;
        fd = open();
        if (fd < 0) return;
    }
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

}  // namespace velto
