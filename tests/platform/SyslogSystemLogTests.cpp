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

#include <cstring>
#include <string>

#include "platform/FakeSystemLog.hpp"

namespace velto {
namespace {

constexpr int kCannotRunHere = 77;

// In a child process with a mount namespace of its own, a fresh /dev holds
// our socket as /dev/log, so the real syslog(3) path is exercised without
// touching the machine's log. The child hands back the datagram it received.
[[noreturn]] void captureInChild(int out, const std::string& message, const std::string& category) {
    if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) _exit(kCannotRunHere);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(kCannotRunHere);
    if (::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) _exit(kCannotRunHere);
    int receiver = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/dev/log");
    if (::bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(kCannotRunHere);

    closelog();  // a connection inherited from the parent would lead to the real log
    SyslogSystemLog log;
    log.write(message, category);

    pollfd readable{receiver, POLLIN, 0};
    if (::poll(&readable, 1, 10000) != 1) _exit(1);
    char buffer[4096];
    ssize_t n = ::recv(receiver, buffer, sizeof buffer, 0);
    if (n <= 0 || ::write(out, buffer, static_cast<std::size_t>(n)) != n) _exit(1);
    _exit(0);
}

TEST(SyslogSystemLogTests, LinesReachTheSystemLogInTheHostFormatWithPercentSignsKeptAsText) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const std::string message = "client=%s%n%x name=100% done";
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) captureInChild(fds[1], message, "clients");
    ::close(fds[1]);
    std::string datagram;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) datagram.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kCannotRunHere) GTEST_SKIP() << "no mount namespace for a private /dev/log here";
    ASSERT_EQ(WEXITSTATUS(status), 0);

    EXPECT_EQ(datagram.rfind("<13>", 0), 0u) << datagram;  // facility user, level notice
    const std::string expected = "[VeltoMacAmbervale][clients] " + message;
    ASSERT_GE(datagram.size(), expected.size());
    EXPECT_EQ(datagram.substr(datagram.size() - expected.size()), expected) << datagram;
}

TEST(FakeSystemLogTests, KeepsLinesInOrder) {
    FakeSystemLog log;
    log.write("started", "runtime");
    log.write("joined", "clients");
    EXPECT_EQ(log.lines(), (std::vector<FakeSystemLog::Line>{{"started", "runtime"}, {"joined", "clients"}}));
}

}  // namespace
}  // namespace velto
