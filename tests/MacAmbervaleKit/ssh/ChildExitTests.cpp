#include "MacAmbervaleKit/ssh/ChildExit.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/ScratchDir.hpp"

namespace velto {
namespace {

// The wait status of a child that ends as `end` makes it, in `folder`.
int waitStatusOfChild(void (*end)(), const std::string& folder) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(folder.c_str()) != 0) ::_exit(120);
        end();
        ::_exit(121);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// A core may be written (into the child's own folder): the limit a
// sanitizer lowers at start is raised again first.
void dumpsCore() {
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    ::setrlimit(RLIMIT_CORE, &unlimited);
    ::signal(SIGQUIT, SIG_DFL);
    ::raise(SIGQUIT);
}

// Whether this machine writes a core for dumpsCore's end.
bool kernelWroteCore() {
    test::ScratchDir folder;
    const int status = waitStatusOfChild(dumpsCore, folder.path().string());
    return WIFSIGNALED(status) && WCOREDUMP(status);
}

TEST(ChildExitTests, AWaitStatusBecomesTheExitCodeOrTheSignalWithItsCoreFlag) {
    struct Case {
        std::string what;
        void (*end)();
        ChildExit expected;
    };
    const std::vector<Case> cases{
        {"exit 0", [] { ::_exit(0); }, ChildExit::exited(0)},
        {"exit 3", [] { ::_exit(3); }, ChildExit::exited(3)},
        {"exit 137 stays an exit code", [] { ::_exit(137); }, ChildExit::exited(137)},
        {"SIGKILL", [] { ::kill(::getpid(), SIGKILL); }, {.status = SIGKILL, .signal = SIGKILL, .coreDumped = false}},
        {"SIGTERM",
         [] {
             ::signal(SIGTERM, SIG_DFL);
             ::raise(SIGTERM);
         },
         {.status = SIGTERM, .signal = SIGTERM, .coreDumped = false}},
        // Whether a core is written depends on the machine (its core_pattern, a
        // helper it pipes to): the flag expected is the one the kernel set for
        // the same end, read with the bare macro.
        {"SIGQUIT with a core", dumpsCore, {.status = SIGQUIT, .signal = SIGQUIT, .coreDumped = kernelWroteCore()}},
    };
    for (const auto& c : cases) {
        test::ScratchDir folder;
        const ChildExit exit = ChildExit::ofWaitStatus(waitStatusOfChild(c.end, folder.path().string()));
        EXPECT_EQ(exit.status, c.expected.status) << c.what;
        EXPECT_EQ(exit.signal, c.expected.signal) << c.what;
        EXPECT_EQ(exit.coreDumped, c.expected.coreDumped) << c.what;
    }
}

}  // namespace
}  // namespace velto
