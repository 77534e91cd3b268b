#include "proxy-helper/ProxyHelperLog.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "protocol/wire/JSONDate.hpp"

namespace velto {

ProxyHelperLog::ProxyHelperLog(std::filesystem::path path) : path_(std::move(path)) {}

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
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) return;
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

}  // namespace velto
