#include "platform/ProcessSignals.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <sstream>
#include <string>

extern char** environ;

namespace velto {
namespace {

TEST(ProcessSignalsTests, WritingToAClosedPipeFailsWithEPIPEInsteadOfEndingTheProcess) {
    ProcessSignals::ignoreSIGPIPE();
    ProcessSignals::ignoreSIGPIPE();
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    errno = 0;
    EXPECT_EQ(::write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    ::close(fds[1]);
}

// Started programs must get the usual SIGPIPE back, or a pipeline such as
// "yes | head" in a client's shell would never end its writer.
TEST(ProcessSignalsTests, ProgramsStartedAfterwardsDoNotInheritAnIgnoredSIGPIPE) {
    ProcessSignals::ignoreSIGPIPE();
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    char* argv[] = {const_cast<char*>("cat"), const_cast<char*>("/proc/self/status"), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, "/bin/cat", &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string status;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) status.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);

    std::istringstream lines(status);
    std::string line;
    std::uint64_t ignored = ~0ull;
    while (std::getline(lines, line)) {
        if (line.rfind("SigIgn:", 0) == 0) ignored = std::stoull(line.substr(7), nullptr, 16);
    }
    ASSERT_NE(ignored, ~0ull) << status;
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
}

}  // namespace
}  // namespace velto
