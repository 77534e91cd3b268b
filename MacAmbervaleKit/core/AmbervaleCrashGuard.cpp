#include "MacAmbervaleKit/core/AmbervaleCrashGuard.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <vector>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/LogLineText.hpp"
#include "native/CrashSignalGuard.hpp"
#include "platform/AtomicFile.hpp"
#include "protocol/wire/UTF8Repair.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

// A stamp is one number; anything much longer was not written by us.
constexpr std::size_t kStampReadLimit = 4096;
constexpr double kRecoveryWindowSeconds = 120;

std::string readSmallFile(const std::filesystem::path& path, std::size_t limit) {
    // O_NONBLOCK: a FIFO in place of the stamp reads as empty instead of hanging start-up.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {};
    std::string data(limit + 1, '\0');
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t got = ::read(fd, data.data() + done, data.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    ::close(fd);
    if (done > limit) return {};
    data.resize(done);
    return data;
}

// A decimal integer with an optional sign and nothing else; 0 otherwise.
std::int64_t parseStamp(const std::string& text) {
    std::size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) i = 1;
    if (i == text.size()) return 0;
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return 0;
        const int digit = text[i] - '0';
        if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

// The arguments this process was started with, as the kernel keeps them.
std::vector<std::string> ownArguments() {
    std::string data;
    const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::array<char, 4096> chunk;
    for (;;) {
        const ssize_t got = ::read(fd, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        data.append(chunk.data(), static_cast<std::size_t>(got));
    }
    ::close(fd);
    std::vector<std::string> arguments;
    for (std::size_t start = 0; start < data.size();) {
        const std::size_t end = data.find('\0', start);
        arguments.push_back(data.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return arguments;
}

std::string ownExecutable() {
    std::error_code error;
    const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string("/proc/self/exe") : path.string();
}

}  // namespace

void AmbervaleCrashGuard::install() noexcept {
    try {
        installCrashGuard(AmbervaleFileLogger::logFileURL().string(), crashStampURL().string(), ownExecutable(),
                          ownArguments());
    } catch (...) {
        AmbervaleFileLogger::logLine("could not install the crash guard", "crash");
    }
}

void AmbervaleCrashGuard::relaunchAfterExit() noexcept { scheduleRelaunch(); }

std::vector<std::string> AmbervaleCrashGuard::launchArguments() noexcept {
    try {
        return ownArguments();
    } catch (...) {
        return {};
    }
}

void AmbervaleCrashGuard::log(const std::string& message, const std::string& category) noexcept {
    try {
        // Escaped like every line of the log: messages carry error texts.
        const std::string line = formatISO8601(std::chrono::system_clock::now()) + " [" +
                                 LogLineText::escaped(category) + "] " + LogLineText::escaped(message);
        appendCrashLogLine(line.c_str());
    } catch (...) {
    }
    AmbervaleFileLogger::logLine(message, category);
}

void AmbervaleCrashGuard::setAccepting(bool on) noexcept {
    try {
        if (on) {
            AtomicFile::write(acceptingFlagURL(), "1", 0644);
        } else {
            std::error_code ignored;
            std::filesystem::remove(acceptingFlagURL(), ignored);
        }
    } catch (...) {
    }
}

bool AmbervaleCrashGuard::isAcceptingFlagPresent() noexcept {
    std::error_code ignored;
    return std::filesystem::exists(acceptingFlagURL(), ignored);
}

std::optional<std::string> AmbervaleCrashGuard::recoverAfterCrash() noexcept {
    return recoverAfterCrash(std::chrono::system_clock::now());
}

std::optional<std::string> AmbervaleCrashGuard::recoverAfterCrash(Date now) noexcept {
    try {
        const std::filesystem::path stamp = crashStampURL();
        std::error_code ignored;
        if (!std::filesystem::exists(stamp, ignored)) return std::nullopt;
        const std::string text = UnicodeText::trimmed(readSmallFile(stamp, kStampReadLimit));
        const std::int64_t value = parseStamp(text);
        const double age = std::chrono::duration<double>(now.time_since_epoch()).count() - static_cast<double>(value);
        if (value <= 0 || age < 0 || age >= kRecoveryWindowSeconds) return std::nullopt;
        std::string message = "recovered after crash (stamp=" + text + ") — Accepting will resume if it was on";
        log(message, "recover");
        return message;
    } catch (...) {
        return std::nullopt;
    }
}

void AmbervaleCrashGuard::markCleanExit() noexcept {
    std::error_code ignored;
    std::filesystem::remove(crashStampURL(), ignored);
    std::filesystem::remove(acceptingFlagURL(), ignored);
    log("clean exit", "crash");
}

std::optional<std::string> AmbervaleCrashGuard::catchingException(const std::function<void()>& body) noexcept {
    std::array<char, 512> buffer{};
    if (runCatchingException(body, buffer.data(), buffer.size()) == 0) return std::nullopt;
    try {
        return repairedUTF8(buffer.data());
    } catch (...) {
        return std::string("exception");
    }
}

std::filesystem::path AmbervaleCrashGuard::crashStampURL() noexcept {
    try {
        return AmbervaleFileLogger::logsDirectory() / "crash.stamp";
    } catch (...) {
        return {};
    }
}

std::filesystem::path AmbervaleCrashGuard::acceptingFlagURL() noexcept {
    try {
        return AmbervaleFileLogger::logsDirectory() / "accepting.flag";
    } catch (...) {
        return {};
    }
}

}  // namespace velto
