#include "platform/DetachedLaunch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/DescriptorLimit.hpp"
#include "platform/ProcessRunner.hpp"
#include "protocol/wire/Error.hpp"

extern char** environ;

namespace velto {
namespace {

[[noreturn]] void failStart(const std::string& program, const std::string& reason) {
    throw Error("DesktopSession", 1, "Cannot start " + program + ": " + reason);
}

// Only async-signal-safe calls from here on: the host has other threads.
[[noreturn]] void execGrandchild(const char* program, char* const* argv, const char* directory, int devNull,
                                 int errorPipe) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The host ignores SIGPIPE; an ignored signal would stay ignored across exec.
    signal(SIGPIPE, SIG_DFL);
    if (directory) (void)chdir(directory);
    dup2(devNull, 0);
    dup2(devNull, 1);
    dup2(devNull, 2);
    if (errorPipe > 3) close_range(3, static_cast<unsigned>(errorPipe) - 1, 0);
    close_range(static_cast<unsigned>(errorPipe) + 1, ~0U, 0);
    DescriptorLimit::restoreInChild();
    execve(program, argv, environ);
    const int error = errno;
    (void)!write(errorPipe, &error, sizeof error);
    _exit(127);
}

// In the middle child, after the program's fork: until we have ended the
// program is our child and stays unreaped even once it has exited, so its
// pid names it and no other process. Sends that pid, waits until the host
// says it holds the pidfd (a byte, or the end of the pipe), and ends.
[[noreturn]] void holdUntilReleased(pid_t program, int pidOut, int releaseIn) {
    (void)!write(pidOut, &program, sizeof program);
    ::close(pidOut);
    char released;
    while (::read(releaseIn, &released, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
}

// The program's pidfd, opened while the middle child still holds the
// program, then the middle child let go. No pid (its fork failed) or no
// pidfd (a system without them) gives a program not known to run.
LaunchedProcess holdProgram(int pidIn, int releaseOut) {
    pid_t program = -1;
    ssize_t got;
    do {
        got = ::read(pidIn, &program, sizeof program);
    } while (got < 0 && errno == EINTR);
    ::close(pidIn);
    UniqueFd pidfd;
    if (got == static_cast<ssize_t>(sizeof program) && program > 0) {
        pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, program, 0)));
    }
    // A byte, not just the pipe's end: a copy of this end that another
    // thread's fork took along must not keep the middle child waiting.
    const char release = 1;
    (void)!::write(releaseOut, &release, 1);
    ::close(releaseOut);
    return LaunchedProcess(std::move(pidfd));
}

}  // namespace

LaunchedProcess DetachedLaunch::start(const std::vector<std::string>& argv, const std::string& workingDirectory) {
    if (argv.empty() || argv.front().empty()) failStart("", "no program");
    const std::string& name = argv.front();
    std::string program = name;
    if (name.find('/') == std::string::npos) {
        const char* path = std::getenv("PATH");
        const auto found = ProcessRunner::findExecutable(name, path ? path : "/usr/local/bin:/usr/bin:/bin");
        if (!found) failStart(name, "not found on PATH");
        program = found->string();
    }
    std::vector<std::string> arguments = argv;
    std::vector<char*> pointers;
    for (auto& argument : arguments) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    const char* directory = workingDirectory.empty() ? nullptr : workingDirectory.c_str();

    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0) failStart(name, std::strerror(errno));
    int errorPipe[2];
    if (::pipe2(errorPipe, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(devNull);
        failStart(name, std::strerror(error));
    }
    // The middle child tells us the program's pid and stays until we hold
    // the program's pidfd (see holdUntilReleased).
    int pidPipe[2];
    int releasePipe[2];
    if (::pipe2(pidPipe, O_CLOEXEC) != 0 || ::pipe2(releasePipe, O_CLOEXEC) != 0) {
        const int error = errno;
        for (const int fd : {devNull, errorPipe[0], errorPipe[1], pidPipe[0], pidPipe[1]}) ::close(fd);
        failStart(name, std::strerror(error));
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(errorPipe[0]);
        ::close(pidPipe[0]);
        ::close(releasePipe[1]);
        setsid();
        const pid_t grandchild = ::fork();
        if (grandchild == 0) execGrandchild(program.c_str(), pointers.data(), directory, devNull, errorPipe[1]);
        if (grandchild < 0) {
            const int error = errno;
            (void)!write(errorPipe[1], &error, sizeof error);
            _exit(0);
        }
        ::close(errorPipe[1]);
        holdUntilReleased(grandchild, pidPipe[1], releasePipe[0]);
    }
    const int forkError = errno;
    for (const int fd : {errorPipe[1], pidPipe[1], releasePipe[0], devNull}) ::close(fd);
    if (child < 0) {
        for (const int fd : {errorPipe[0], pidPipe[0], releasePipe[1]}) ::close(fd);
        failStart(name, std::strerror(forkError));
    }
    LaunchedProcess launched = holdProgram(pidPipe[0], releasePipe[1]);
    // Ends when execve closes the pipe, or carries the errno of the failure.
    int error = 0;
    ssize_t got;
    do {
        got = ::read(errorPipe[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    ::close(errorPipe[0]);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof error)) failStart(name, std::strerror(error));
    return launched;
}

}  // namespace velto
