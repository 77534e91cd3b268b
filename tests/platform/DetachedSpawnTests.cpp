#include "platform/DetachedSpawn.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestSupport.hpp"

namespace velto {
namespace {

// How a case starts `sh -c`; the script writes to "$0.out" its arguments
// in brackets, its session and pid, where its own standard output leads (kept
// on fd 3), and its open descriptors.
struct SpawnCase {
    const char* name;
    DetachedSpawn::Streams streams;
    DetachedSpawn::Lookup lookup;
    const char* program;
    const char* standardOutput;  // where fd 1 leads; empty: ours, whatever that is
};

std::vector<std::string> linesOf(const std::string& text) {
    std::istringstream lines(text);
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) got.push_back(line);
    return got;
}

TEST(DetachedSpawnTests, TheChildGetsTheArgumentsItsOwnSessionAndNoDescriptorOfOurs) {
    const std::vector<SpawnCase> cases{
        {"a relaunch keeps our streams", DetachedSpawn::Streams::inherited, DetachedSpawn::Lookup::exactPath,
         "/bin/sh", ""},
        {"an opener gets /dev/null, found on PATH", DetachedSpawn::Streams::nullDevice,
         DetachedSpawn::Lookup::searchPATH, "sh", "/dev/null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        // A descriptor without close-on-exec, as a library might leave one.
        const int leaked = ::fcntl(0, F_DUPFD, 40);
        ASSERT_GE(leaked, 40);
        const std::string script =
            "{ for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; "
            "echo session $(cut -d' ' -f6 /proc/$$/stat) pid $$; readlink /proc/$$/fd/3; ls /proc/$$/fd; } "
            "3>&1 > \"$0.out\"";
        const std::string out = (dir.path() / "spawned.txt").string();
        std::string problem;
        const auto pid = DetachedSpawn::spawn(
            {c.program,
             {c.program, "-c", script, out, "--ssh-port", "2222", "two words", "it's;$(id)"},
             c.streams,
             c.lookup},
            problem);
        ::close(leaked);
        ASSERT_TRUE(pid) << problem;
        int status = 0;
        ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

        const auto got = linesOf(test::readFile(out + ".out"));
        ASSERT_GE(got.size(), 6u);
        EXPECT_EQ(got[0], "[--ssh-port]");
        EXPECT_EQ(got[1], "[2222]");
        EXPECT_EQ(got[2], "[two words]");
        EXPECT_EQ(got[3], "[it's;$(id)]");
        EXPECT_EQ(got[4], "session " + std::to_string(*pid) + " pid " + std::to_string(*pid));
        if (*c.standardOutput) {
            EXPECT_EQ(got[5], c.standardOutput);
        }
        const std::vector<std::string> descriptors(got.begin() + 6, got.end());
        ASSERT_FALSE(descriptors.empty());
        EXPECT_EQ(std::count(descriptors.begin(), descriptors.end(), std::to_string(leaked)), 0);
    }
}

TEST(DetachedSpawnTests, AProgramThatCannotStartSaysWhy) {
    test::TempDir dir;
    const std::string missing = (dir.path() / "missing").string();
    std::string problem;
    EXPECT_FALSE(DetachedSpawn::spawn({missing, {"missing"}}, problem));
    EXPECT_NE(problem.find("No such file"), std::string::npos) << problem;
    problem.clear();
    EXPECT_FALSE(DetachedSpawn::spawn({missing, {}}, problem));
    EXPECT_FALSE(problem.empty());
}

}  // namespace
}  // namespace velto
