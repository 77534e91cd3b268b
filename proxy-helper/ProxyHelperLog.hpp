#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

namespace velto {

// The helper's own log: one line per event, "[<UTC time>] <message>".
// Messages carry values from callers, so control characters are escaped and
// a line can never forge another. The file is opened for appending without
// following a symbolic link, and made (mode 0640) only when it is missing,
// so the root helper never writes through a link someone planted. A line
// that would take the file past its cap first moves the file aside to
// "<path>.1" (replacing the older copy there), so the log never holds more
// than twice the cap.
class ProxyHelperLog {
public:
    static constexpr const char* defaultPath = "/var/log/velto-proxy-helper.log";
    static constexpr std::uintmax_t defaultCapBytes = 8u << 20;

    explicit ProxyHelperLog(std::filesystem::path path = defaultPath, std::uintmax_t capBytes = defaultCapBytes);

    // Never fails the caller; a line that cannot be written is dropped.
    void line(const std::string& message);

    // Every byte below 0x20 and 0x7f as "\xNN"; the rest unchanged.
    static std::string escaped(const std::string& message);

private:
    int open() const;

    std::filesystem::path path_;
    std::uintmax_t capBytes_;
    std::mutex lock_;
};

}  // namespace velto
