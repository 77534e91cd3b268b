// What starting a program to its end costs with the host's launcher
// (ChildLaunch) beside posix_spawn with the same steps (default signals, an
// empty mask, a group of its own, /dev/null as input), and beside fork and
// exec, in the same run: the median of `count` starts of /bin/true, each
// waited for, in a process that is
//   - small;
//   - holding 1,000 idle threads;
//   - holding 30 MiB, then 500 MiB of memory it has touched.
// A start that copies the process (fork) grows with the last three; one that
// shares its memory until exec (posix_spawn) does not.
//
//   child_launch_bench [count]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/ChildLaunch.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

char program[] = "/bin/true";
char* const arguments[] = {program, nullptr};

void collect(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "/bin/true did not end well (status %d)\n", status);
        std::exit(1);
    }
}

void withChildLaunch() {
    velto::ChildLaunch launch;
    launch.nullStream(0, O_RDONLY).allSignalsDefault().group(velto::ChildLaunch::Group::own);
    pid_t pid = -1;
    if (const int error = launch.start(pid, program, arguments, environ)) {
        std::fprintf(stderr, "ChildLaunch: %s\n", std::strerror(error));
        std::exit(1);
    }
    collect(pid);
}

void withPosixSpawn() {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_init(&attributes);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, program, &actions, &attributes, arguments, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        std::fprintf(stderr, "posix_spawn: %s\n", std::strerror(error));
        std::exit(1);
    }
    collect(pid);
}

void withFork() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execve(program, arguments, environ);
        ::_exit(127);
    }
    collect(pid);
}

// Milliseconds per start, the median of `count`; the ways take turns so
// that a busy moment of the machine falls on all of them alike.
std::vector<double> measure(const std::vector<std::function<void()>>& ways, int count) {
    std::vector<std::vector<double>> times(ways.size());
    for (int n = 0; n < count; ++n) {
        for (std::size_t way = 0; way < ways.size(); ++way) {
            const auto start = Clock::now();
            ways[way]();
            times[way].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
    }
    std::vector<double> medians;
    for (auto& series : times) {
        std::sort(series.begin(), series.end());
        medians.push_back(series[series.size() / 2]);
    }
    return medians;
}

// Threads that wait until the bench ends, as a host's idle sessions do.
class IdleThreads {
public:
    explicit IdleThreads(int count) {
        for (int n = 0; n < count; ++n) {
            threads_.emplace_back([this] {
                std::unique_lock lock(mutex_);
                released_.wait(lock, [this] { return done_; });
            });
        }
    }
    ~IdleThreads() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        released_.notify_all();
        for (auto& thread : threads_) thread.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool done_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 200;
    const std::vector<std::function<void()>> ways{withChildLaunch, withPosixSpawn, withFork};
    std::printf("median of %d starts of /bin/true, each waited for (ms)\n", count);
    std::printf("%-22s %12s %12s %12s %18s\n", "process", "ChildLaunch", "posix_spawn", "fork+exec",
                "ChildLaunch/spawn");
    double small = 0;
    auto report = [&](const char* what) {
        const auto medians = measure(ways, count);
        std::printf("%-22s %12.3f %12.3f %12.3f %18.2f\n", what, medians[0], medians[1], medians[2],
                    medians[0] / medians[1]);
        if (small == 0) {
            small = medians[0];
        } else if (medians[0] > 2 * small + 2) {
            std::printf("  above twice the small process's time plus 2 ms (%.3f ms)\n", 2 * small + 2);
        }
    };
    report("small");
    {
        IdleThreads idle(1000);
        report("1,000 idle threads");
    }
    for (const std::size_t mebibytes : {30, 500}) {
        std::vector<char> held(mebibytes << 20);
        std::memset(held.data(), 1, held.size());
        report(mebibytes == 30 ? "30 MiB touched" : "500 MiB touched");
    }
    return 0;
}
