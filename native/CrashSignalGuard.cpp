#include "native/CrashSignalGuard.hpp"

#include "native/ForkedChild.hpp"
#include "platform/DescriptorLimit.hpp"
#include "platform/ProcessSignals.hpp"
#include "platform/RunningProcessGroups.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <typeinfo>

namespace velto {
namespace {

constexpr const char* kLoopLine = "[crash] crash loop (<45s), not relaunching";
constexpr const char* kRelaunchLine = "[crash] scheduling relaunch";
constexpr std::int64_t kLoopWindowSeconds = 45;
constexpr std::size_t kAlternateStackSize = 256 * 1024;
constexpr int kFatalSignals[] = {SIGABRT, SIGTRAP, SIGSEGV, SIGBUS, SIGILL, SIGFPE};

// Written before any handler is installed and never freed, so a handler
// that runs during exit still finds them.
struct GuardState {
    const char* logPath = "";
    const char* stampPath = "";
    const char* executable = "";
    char** arguments = nullptr;
};

GuardState state;
std::atomic<bool> installed{false};
std::atomic_flag handlingSignal = ATOMIC_FLAG_INIT;
std::atomic_flag handlingException = ATOMIC_FLAG_INIT;

const char* keep(const std::string& text) {
    char* copy = new char[text.size() + 1];
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// ---- async-signal-safe helpers ---------------------------------------------

void writeFully(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

// Decimal text of value into buffer (at least 21 bytes); returns its length.
std::size_t formatDecimal(std::int64_t value, char* buffer) {
    char digits[24];
    std::size_t count = 0;
    // Work on the negative side so that INT64_MIN needs no special case.
    std::int64_t rest = value < 0 ? value : -value;
    do {
        digits[count++] = static_cast<char>('0' - rest % 10);
        rest /= 10;
    } while (rest != 0);
    std::size_t length = 0;
    if (value < 0) buffer[length++] = '-';
    while (count > 0) buffer[length++] = digits[--count];
    buffer[length] = '\0';
    return length;
}

// Reads a decimal integer the way strtoll does: leading white space, an
// optional sign, digits up to the first other character; nothing readable
// gives 0 and an overflow the nearest limit.
std::int64_t parseDecimal(const char* text) {
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+') ++text;
    std::int64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        const int digit = *text - '0';
        if (!negative && value > (INT64_MAX - digit) / 10) return INT64_MAX;
        if (negative && value < (INT64_MIN + digit) / 10) return INT64_MIN;
        value = value * 10 + (negative ? -digit : digit);
    }
    return value;
}

std::int64_t secondsNow() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec);
}

// Appends a text to a fixed buffer, cutting it when full; keeps a final zero.
struct LineBuffer {
    char text[96];
    std::size_t length = 0;

    LineBuffer& operator<<(const char* part) {
        while (*part && length + 1 < sizeof text) text[length++] = *part++;
        text[length] = '\0';
        return *this;
    }
};

// ---- installation ----------------------------------------------------------

void installAlternateStack() {
    void* memory = ::mmap(nullptr, kAlternateStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return;
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = kAlternateStackSize;
    if (::sigaltstack(&stack, nullptr) != 0) ::munmap(memory, kAlternateStackSize);
}

void installSignalHandlers() {
    ProcessSignals::ignoreSIGPIPE();
    installAlternateStack();
    struct sigaction action {};
    action.sa_handler = [](int signal) { onFatalSignal(signal); };
    sigemptyset(&action.sa_mask);
    // A second delivery of the same signal takes the default action.
    action.sa_flags = SA_RESETHAND | SA_ONSTACK;
    for (const int signal : kFatalSignals) ::sigaction(signal, &action, nullptr);
}

// ---- uncaught exceptions ---------------------------------------------------

std::string demangled(const char* name) {
    if (!name) return {};
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                         &std::free);
    return status == 0 && readable ? readable.get() : name;
}

// The type name and what() of the exception being handled.
std::pair<std::string, std::string> currentExceptionSummary() {
    const std::type_info* type = abi::__cxa_current_exception_type();
    std::string name = type ? demangled(type->name()) : std::string();
    std::string reason;
    try {
        throw;
    } catch (const std::exception& error) {
        reason = error.what();
    } catch (...) {
    }
    return {name, reason};
}

bool isRuntimeModule(const char* path) {
    static constexpr const char* runtimes[] = {"libstdc++", "libgcc_s", "libasan", "libubsan", "libc.so"};
    return path && std::any_of(std::begin(runtimes), std::end(runtimes),
                               [path](const char* runtime) { return std::strstr(path, runtime) != nullptr; });
}

// The first frame of the throwing code. The stack is not unwound yet: above
// it sit the C++ runtime's throw and terminate frames, above those ours.
std::string throwSiteFrame() {
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    bool inRuntime = false;
    for (int i = 1; i < count; ++i) {
        Dl_info info{};
        const bool known = ::dladdr(frames[i], &info) != 0;
        if (known && isRuntimeModule(info.dli_fname)) {
            inRuntime = true;
            continue;
        }
        if (!inRuntime) continue;
        if (!known || !info.dli_fname) return {};
        const char* slash = std::strrchr(info.dli_fname, '/');
        const std::string module = slash ? slash + 1 : info.dli_fname;
        const auto address = reinterpret_cast<std::uintptr_t>(frames[i]);
        const auto base = reinterpret_cast<std::uintptr_t>(info.dli_sname ? info.dli_saddr : info.dli_fbase);
        char offset[32];
        std::snprintf(offset, sizeof offset, "+0x%jx", static_cast<std::uintmax_t>(address - base));
        return info.dli_sname ? demangled(info.dli_sname) + offset + " (" + module + ")" : module + offset;
    }
    return {};
}

}  // namespace

void installCrashGuard(const std::string& logPath, const std::string& stampPath, const std::string& executable,
                       const std::vector<std::string>& arguments) {
    if (installed.exchange(true)) return;
    state.logPath = keep(logPath);
    state.stampPath = keep(stampPath);
    state.executable = keep(executable);
    if (!arguments.empty()) {
        char** vector = new char*[arguments.size() + 1];
        for (std::size_t i = 0; i < arguments.size(); ++i) vector[i] = const_cast<char*>(keep(arguments[i]));
        vector[arguments.size()] = nullptr;
        state.arguments = vector;
    }
    // backtrace() loads its unwinder on first use; do it now, not mid-crash.
    void* warmUp[1];
    ::backtrace(warmUp, 1);
    installSignalHandlers();
    std::set_terminate(&onUncaughtException);
    appendCrashLogLine("[crash] guard installed (SIGPIPE ignored; fatal signals + uncaught exceptions log+relaunch)");
}

void setCrashGuardPathsForTesting(const std::string& logPath, const std::string& stampPath) {
    static std::string testLogPath, testStampPath;
    testLogPath = logPath;
    testStampPath = stampPath;
    state.logPath = testLogPath.c_str();
    state.stampPath = testStampPath.c_str();
}

void appendCrashLogLine(const char* text) noexcept {
    if (!text || !state.logPath[0]) return;
    // O_NONBLOCK: a FIFO planted in place of a file must not hang a crashing host.
    const int fd = ::open(state.logPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) return;
    const std::size_t length = std::strlen(text);
    if (length > 0) {
        const bool needsNewline = text[length - 1] != '\n';
        iovec parts[2] = {{const_cast<char*>(text), length}, {const_cast<char*>("\n"), 1}};
        // One write keeps the line whole next to other appenders.
        const ssize_t written = ::writev(fd, parts, needsNewline ? 2 : 1);
        if (written >= 0 && static_cast<std::size_t>(written) < length) {
            writeFully(fd, text + written, length - static_cast<std::size_t>(written));
            if (needsNewline) writeFully(fd, "\n", 1);
        }
    }
    ::close(fd);
}

bool crashLoopCheck() noexcept { return crashLoopCheckAt(secondsNow()); }

bool crashLoopCheckAt(std::int64_t now) noexcept {
    std::int64_t last = 0;
    if (state.stampPath[0]) {
        const int fd = ::open(state.stampPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) {
            char text[32];
            ssize_t got;
            do got = ::read(fd, text, sizeof text - 1);
            while (got < 0 && errno == EINTR);
            ::close(fd);
            text[got > 0 ? got : 0] = '\0';
            last = parseDecimal(text);
        }
    }
    if (last >= 1 && now >= last && now - last < kLoopWindowSeconds) {
        appendCrashLogLine(kLoopLine);
        return false;
    }
    if (!state.stampPath[0]) return true;
    const int fd = ::open(state.stampPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) return true;
    char text[32];
    const std::size_t length = formatDecimal(now, text);
    text[length] = '\n';
    writeFully(fd, text, length + 1);
    ::close(fd);
    return true;
}

void scheduleRelaunch() noexcept {
    if (!state.executable[0] || !state.arguments) return;
    // The child reads this pipe until every copy of the write end is gone,
    // which is when this process has ended and released its ports.
    int lifeline[2];
    if (::pipe2(lifeline, O_CLOEXEC) != 0) return;
    const pid_t child = ::_Fork();
    if (child < 0) {
        ::close(lifeline[0]);
        ::close(lifeline[1]);
        return;
    }
    if (child > 0) {
        ::close(lifeline[0]);
        return;  // the write end stays open until we exit
    }
    ::close(lifeline[1]);
    char byte;
    while (::read(lifeline[0], &byte, 1) < 0 && errno == EINTR) {
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    closeDescriptorsAbove2();
    DescriptorLimit::restoreInChild();
    ::execv(state.executable, state.arguments);
    ::execv("/proc/self/exe", state.arguments);  // the file was moved or replaced
    ::_exit(127);
}

void onFatalSignal(int signal) noexcept {
    if (!handlingSignal.test_and_set()) {
        // Scripts a client started would otherwise run on with no one to
        // collect them; the relaunched host knows nothing of them.
        RunningProcessGroups::signalAll(SIGKILL);
        char number[24];
        formatDecimal(signal, number);
        LineBuffer line;
        line << "[crash] fatal signal " << number;
        appendCrashLogLine(line.text);
        if (crashLoopCheck()) {
            appendCrashLogLine(kRelaunchLine);
            scheduleRelaunch();
        }
    }
    ::_exit(128 + signal);
}

void onUncaughtException() noexcept {
    if (!handlingException.test_and_set()) {
        RunningProcessGroups::signalAll(SIGKILL);
        try {
            std::string name = "std::terminate", reason = "called without an active exception";
            if (std::current_exception()) std::tie(name, reason) = currentExceptionSummary();
            const std::string frame = throwSiteFrame();
            const std::string line = "[crash] uncaught " + name + " — " + reason + (frame.empty() ? "" : " " + frame);
            appendCrashLogLine(line.c_str());
        } catch (...) {
            appendCrashLogLine("[crash] uncaught exception");
        }
        if (crashLoopCheck()) {
            appendCrashLogLine(kRelaunchLine);
            scheduleRelaunch();
        }
    }
    std::abort();
}

int runCatchingException(const std::function<void()>& block, char* buffer, std::size_t size) noexcept {
    if (!block) return 0;
    try {
        block();
        return 0;
    } catch (...) {
        std::string summary = "exception";
        try {
            auto [name, reason] = currentExceptionSummary();
            summary = !reason.empty() ? reason : !name.empty() ? name : summary;
            const std::string line = "[crash] swallowed " + (name.empty() ? std::string("exception") : name) +
                                     " — " + summary;
            appendCrashLogLine(line.c_str());
        } catch (...) {
        }
        if (buffer && size > 0) {
            const std::size_t length = std::min(summary.size(), size - 1);
            std::memcpy(buffer, summary.data(), length);
            buffer[length] = '\0';
        }
        return -1;
    }
}

}  // namespace velto
