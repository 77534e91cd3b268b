#include "platform/SyslogSystemLog.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "support/FakeSystemLog.hpp"

namespace velto {
namespace {

constexpr int kCannotRunHere = 77;

// In a child process with a mount namespace of its own, a fresh /dev holds
// our socket as /dev/log, so the real syslog(3) path is exercised without
// touching the machine's log. The child hands back the datagram it received.
// With daemonLater, a line is written before /dev/log exists, as by a host
// started before the syslog daemon; only the line after it can arrive.
[[noreturn]] void captureInChild(int out, const std::string& message, const std::string& category,
                                 bool daemonLater) {
    if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) _exit(kCannotRunHere);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(kCannotRunHere);
    if (::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) _exit(kCannotRunHere);
    closelog();  // a connection inherited from the parent would lead to the real log
    SyslogSystemLog log(std::chrono::milliseconds(0));
    if (daemonLater) log.write("before the daemon", category);

    int receiver = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/dev/log");
    if (::bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(kCannotRunHere);
    log.write(message, category);

    pollfd readable{receiver, POLLIN, 0};
    if (::poll(&readable, 1, 10000) != 1) _exit(1);
    char buffer[4096];
    ssize_t n = ::recv(receiver, buffer, sizeof buffer, 0);
    if (n <= 0 || ::write(out, buffer, static_cast<std::size_t>(n)) != n) _exit(1);
    _exit(0);
}

// The datagram the log sent, or nullopt where no private /dev can be had.
std::optional<std::string> datagramFromChild(const std::string& message, const std::string& category,
                                             bool daemonLater) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::string("pipe failed");
    pid_t pid = ::fork();
    if (pid == 0) captureInChild(fds[1], message, category, daemonLater);
    ::close(fds[1]);
    std::string datagram;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) datagram.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotRunHere) return std::nullopt;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child saw no datagram";
    return datagram;
}

TEST(SyslogSystemLogTests, LinesReachTheSystemLogInTheHostFormatWithPercentSignsKeptAsText) {
    const std::string message = "client=%s%n%x name=100% done";
    for (const bool daemonLater : {false, true}) {
        SCOPED_TRACE(daemonLater ? "daemon started after the first line" : "daemon already there");
        const auto datagram = datagramFromChild(message, "clients", daemonLater);
        if (!datagram) GTEST_SKIP() << "no mount namespace for a private /dev/log here";
        EXPECT_EQ(datagram->rfind("<13>", 0), 0u) << *datagram;  // facility user, level notice
        const std::string expected = "[VeltoMacAmbervale][clients] " + message;
        ASSERT_GE(datagram->size(), expected.size());
        EXPECT_EQ(datagram->substr(datagram->size() - expected.size()), expected) << *datagram;
    }
}

TEST(FakeSystemLogTests, KeepsLinesInOrder) {
    FakeSystemLog log;
    log.write("started", "runtime");
    log.write("joined", "clients");
    EXPECT_EQ(log.lines(), (std::vector<FakeSystemLog::Line>{{"started", "runtime"}, {"joined", "clients"}}));
}

}  // namespace
}  // namespace velto
