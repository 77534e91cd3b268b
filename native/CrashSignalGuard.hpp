#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velto {

// The signal-level half of the crash guard. On a fatal signal (SIGABRT,
// SIGTRAP, SIGSEGV, SIGBUS, SIGILL, SIGFPE) or an uncaught C++ exception it
// kills the process groups listed in RunningProcessGroups, appends a line to the host's log, stamps the crash time in the stamp file
// and starts the host again, unless the stamp says the previous crash was
// less than 45 s ago; a crashing process ends with status 128 + signal.
//
// Everything the signal handler touches is prepared by installCrashGuard:
// the paths, the relaunch arguments and an alternate signal stack (so that a
// stack overflow still reaches the handler). The handler itself only makes
// system calls and formats numbers into stack buffers: no heap, no stdio, no
// locks.

// Installs the guard once per process (later calls do nothing). Empty texts
// switch the matching feature off: no log path, no lines; no stamp path, no
// crash-loop protection; no executable or no arguments, no relaunch. The
// relaunch runs `executable` with `arguments` (argv[0] first) as a plain
// argument vector, never through a shell. Also ignores SIGPIPE
// (ProcessSignals::ignoreSIGPIPE).
void installCrashGuard(const std::string& logPath, const std::string& stampPath, const std::string& executable,
                       const std::vector<std::string>& arguments);

// Appends text and, unless it already ends with one, a line feed to the log
// in one write. Safe in a signal handler. An empty text only creates the
// file; without a log path nothing happens. Never trims the log.
void appendCrashLogLine(const char* text) noexcept;

// Runs block and turns a C++ exception escaping it into -1: the exception is
// logged as "[crash] swallowed <type> — <summary>" and its summary (what(),
// else the type name) is copied into buffer, cut to size - 1 bytes and
// zero-terminated. 0 when the block returned normally or is empty.
int runCatchingException(const std::function<void()>& block, char* buffer, std::size_t size) noexcept;

// Whether a crash at `now` (seconds since 1970) may relaunch: not when the
// stamp holds a time 0 to 44 s before now. When it may, the stamp is
// rewritten with now ("%lld\n"); otherwise it is left alone and the log says
// so. Safe in a signal handler.
bool crashLoopCheck() noexcept;
bool crashLoopCheckAt(std::int64_t now) noexcept;

// Starts the relaunch: a child that waits until this process has ended
// (so the new host finds the ports free), closes every descriptor above 2 and
// executes the saved executable with the saved arguments. Safe in a signal
// handler.
void scheduleRelaunch() noexcept;

// The handlers, exposed for completeness; installCrashGuard installs them.
[[noreturn]] void onFatalSignal(int signal) noexcept;
[[noreturn]] void onUncaughtException() noexcept;

// Sets the two paths without installing any handler, so that a test can
// drive appendCrashLogLine and crashLoopCheckAt in its own process.
void setCrashGuardPathsForTesting(const std::string& logPath, const std::string& stampPath);

}  // namespace velto
