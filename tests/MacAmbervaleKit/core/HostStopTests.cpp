#include "MacAmbervaleKit/core/HostStop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "support/ScratchDir.hpp"

namespace velto {
namespace {

TEST(HostStopTests, TheLineCountsTheJobsLeftAndNamesAFewKinds) {
    struct Case {
        BlockingWork::JobsUnderWay jobs;
        const char* line;
    };
    const Case cases[] = {
        {{{"party host", 1}}, "stopping: 1 blocked job abandoned (party host)"},
        {{{"party host", 1}, {"party teammate-1", 2}, {"a thread of its own", 1}},
         "stopping: 4 blocked jobs abandoned (a thread of its own, party host, 2 of party teammate-1)"},
        {{{"party 1", 1}, {"party 2", 1}, {"party 3", 1}, {"party 4", 1}, {"party 5", 1}, {"party 6", 1},
          {"party 7", 1}, {"party 8", 1}, {"party 9", 3}, {"party 90", 1}},
         "stopping: 12 blocked jobs abandoned (party 1, party 2, party 3, party 4, party 5, party 6, party 7, "
         "party 8, and 2 more kinds)"},
    };
    for (const auto& c : cases) EXPECT_EQ(HostStop::abandonedLine(c.jobs), c.line);
}

TEST(HostStopTests, WithNothingLeftTheStopReturns) {
    // Only what this test adds could be left: the binary's other tests
    // wait for their own work.
    HostStop::endOrAbandon(0, std::chrono::seconds(60));
    SUCCEED();
}

// The process ends within the bound although a job never will, and the log
// says which; returning instead would leave the worker pool to join a
// thread that never ends.
TEST(HostStopDeathTests, AJobBlockedForGoodIsAbandonedAndTheProcessEnds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this test again from the start: it takes the parent's
    // folder from the environment it inherits.
    constexpr const char* kLogsVariable = "VELTO_HOST_STOP_TEST_LOGS";
    test::ScratchDir scratch;
    if (!std::getenv(kLogsVariable)) ::setenv(kLogsVariable, scratch.path().c_str(), 1);
    const std::filesystem::path logs = std::getenv(kLogsVariable);
    EXPECT_EXIT(
        {
            AmbervaleFileLogger::setLogsFolderForTesting(logs);
            auto never = std::make_shared<std::promise<void>>();
            BlockingWork::post([never] { never->get_future().wait(); }, "stuck-party");
            HostStop::endOrAbandon(3, std::chrono::milliseconds(200));
            std::exit(0);
        },
        ::testing::ExitedWithCode(3), "");
    ::unsetenv(kLogsVariable);
    std::ifstream file(logs / "ambervale.log");
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_NE(text.str().find("stopping: 1 blocked job abandoned (party stuck-party)"), std::string::npos)
        << text.str();
}

}  // namespace
}  // namespace velto
