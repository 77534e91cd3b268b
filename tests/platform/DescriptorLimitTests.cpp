#include "platform/DescriptorLimit.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/ChildLaunch.hpp"
#include "platform/DetachedLaunch.hpp"
#include "platform/DetachedSpawn.hpp"
#include "platform/ProcessRunner.hpp"
#include "platform/StdioChildProcess.hpp"
#include "support/TestSupport.hpp"

extern char** environ;

namespace velto {
namespace {

// The shell's own word for its soft descriptor limit, written to a file.
std::string limitScript(const std::string& file) { return "ulimit -Sn > '" + file + "'"; }

// Waits for a pid to end; the children here end on their own.
void collect(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// One way the host starts a program: the child runs `sh -c` with the script,
// and the case answers once the script has ended.
struct SpawnPath {
    const char* name;
    std::function<void(const std::string& script)> run;
};

std::vector<SpawnPath> spawnPaths() {
    return {
        {"ProcessRunner",
         [](const std::string& script) {
             ProcessRequest request;
             request.argv = {"/bin/sh", "-c", script};
             EXPECT_EQ(ProcessRunner::shared().run(request).exitCode, 0);
         }},
        {"ChildLaunch",
         [](const std::string& script) {
             std::vector<std::string> texts{"/bin/sh", "-c", script};
             std::vector<char*> argv{texts[0].data(), texts[1].data(), texts[2].data(), nullptr};
             pid_t pid = -1;
             ChildLaunch launch;
             ASSERT_EQ(launch.nullStream(0, O_RDONLY).start(pid, "sh", argv.data(), environ,
                                                            ChildLaunch::Lookup::searchPATH),
                       0);
             collect(pid);
         }},
        {"StdioChildProcess",
         [](const std::string& script) {
             auto child = StdioChildProcess::start({{"/bin/sh", "-c", script}, {{"PATH", "/usr/bin:/bin"}}, "/"});
             ASSERT_TRUE(child->waitForEnd(std::chrono::seconds(60)));
         }},
        {"DetachedSpawn",
         [](const std::string& script) {
             std::string problem;
             const auto pid = DetachedSpawn::spawn({"/bin/sh", {"/bin/sh", "-c", script}}, problem);
             ASSERT_TRUE(pid) << problem;
             collect(*pid);
         }},
        {"DetachedLaunch",
         [](const std::string& script) {
             const auto launched = DetachedLaunch::start({"/bin/sh", "-c", script});
             pollfd ended{launched.pidfd(), POLLIN, 0};
             ASSERT_GE(ended.fd, 0);
             ASSERT_EQ(::poll(&ended, 1, 60000), 1);
         }},
    };
}

// A program started with a soft limit below its hard one raises it for
// itself; every program it starts gets back the soft limit it found.
TEST(DescriptorLimitTests, ChildrenGetTheSoftLimitFoundAtStartWhileTheParentKeepsTheRaisedOne) {
    if (!test::lowerSoftDescriptorLimit(1000)) GTEST_SKIP() << "the hard descriptor limit is too low to lower";
    DescriptorLimit::raiseToHardLimit();
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlim_t hard = limit.rlim_max;
    ASSERT_EQ(limit.rlim_cur, hard);

    for (const auto& path : spawnPaths()) {
        SCOPED_TRACE(path.name);
        test::TempDir dir;
        const std::string file = (dir.path() / "limit").string();
        path.run(limitScript(file));
        EXPECT_EQ(trimmed(test::readFile(file)), "1000");
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
        EXPECT_EQ(limit.rlim_cur, hard);
    }
}

}  // namespace
}  // namespace velto
