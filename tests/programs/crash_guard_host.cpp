// A stand-in host for the crash guard tests: it installs the guard the way
// the host does and then, depending on how many times it has been launched,
// crashes or reports what it finds.
//
//   crash_guard_host <marker-file> <plan> [anything...]
//
// Every launch appends "<pid>\t<arguments joined by \x1f>\n" to the marker
// file and writes "launch <pid>\n" to standard output. Launch k then runs the
// k-th action of the comma-separated plan (the last one when the plan is
// shorter):
//   segv         a write to an inaccessible page
//   throw        an uncaught std::runtime_error("deliberate failure")
//   thread-throw the same, from a second thread
//   overflow     unbounded recursion
//   accept-segv  setAccepting(true), then segv
//   report       writes "recover <message|none>", "flag <0|1>",
//                "fd9 <closed|inode>", "sigpipe <ignored|default>" lines to
//                standard output and exits 0
//   clean        markCleanExit() and exit 0

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "MacAmbervaleKit/core/AmbervaleCrashGuard.hpp"

namespace {

using velto::AmbervaleCrashGuard;

void say(const std::string& text) {
    const std::string line = text + "\n";
    if (::write(STDOUT_FILENO, line.data(), line.size()) < 0) std::_Exit(2);
}

int countLines(const std::string& path) {
    std::ifstream in(path);
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
}

void appendMarker(const std::string& path, int argc, char** argv) {
    std::string line = std::to_string(::getpid()) + "\t";
    for (int i = 1; i < argc; ++i) line += std::string(i > 1 ? "\x1f" : "") + argv[i];
    line += "\n";
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::_Exit(2);
    ::close(fd);
}

std::string planStep(const std::string& plan, int launch) {
    std::vector<std::string> steps;
    std::stringstream in(plan);
    for (std::string step; std::getline(in, step, ',');) steps.push_back(step);
    if (steps.empty()) return "clean";
    return steps[static_cast<std::size_t>(std::min<int>(launch, static_cast<int>(steps.size())) - 1)];
}

[[noreturn]] void segfault() {
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
    std::_Exit(3);
}

[[noreturn]] void throwUncaught() { throw std::runtime_error("deliberate failure"); }

volatile int neverReached = -1;

int recurse(int depth) {
    if (depth == neverReached) return 0;
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    return recurse(depth + 1) + frame[0];
}

void report() {
    const auto recovered = AmbervaleCrashGuard::recoverAfterCrash();
    say("recover " + recovered.value_or("none"));
    say(std::string("flag ") + (AmbervaleCrashGuard::isAcceptingFlagPresent() ? "1" : "0"));
    struct stat info {};
    say(::fstat(9, &info) == 0 ? "fd9 " + std::to_string(info.st_ino) : "fd9 closed");
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) == 0) {
        ::close(ends[0]);
        const bool refused = ::write(ends[1], "x", 1) < 0 && errno == EPIPE;
        say(std::string("sigpipe ") + (refused ? "ignored" : "default"));
        ::close(ends[1]);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        say("usage: crash_guard_host <marker-file> <plan> [anything...]");
        return 2;
    }
    AmbervaleCrashGuard::install();
    const std::string marker = argv[1];
    const int launch = countLines(marker) + 1;
    appendMarker(marker, argc, argv);
    say("launch " + std::to_string(::getpid()));

    const std::string step = planStep(argv[2], launch);
    if (step == "segv") segfault();
    if (step == "throw") throwUncaught();
    if (step == "thread-throw") std::thread(throwUncaught).join();
    if (step == "overflow") return recurse(0);
    if (step == "accept-segv") {
        AmbervaleCrashGuard::setAccepting(true);
        segfault();
    }
    if (step == "report") {
        report();
        return 0;
    }
    if (step == "clean") {
        AmbervaleCrashGuard::markCleanExit();
        return 0;
    }
    say("unknown step " + step);
    return 2;
}
