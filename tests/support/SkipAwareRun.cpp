#include "support/SkipAwareRun.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <string>

namespace velto::test {
namespace {

// The message GTEST_SKIP was given, or "" when it had none.
std::string skipReason(const ::testing::TestResult& result) {
    for (int index = 0; index < result.total_part_count(); ++index) {
        const auto& part = result.GetTestPartResult(index);
        if (part.skipped() && part.message() && *part.message()) return part.message();
    }
    return "";
}

}  // namespace

int runAllTestsReportingSkips() {
    if (RUN_ALL_TESTS() != 0) return 1;
    const auto& unit = *::testing::UnitTest::GetInstance();
    if (unit.skipped_test_count() == 0) return 0;
    std::cout << "\nNot run here (" << unit.skipped_test_count() << " skipped):\n";
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
        const auto& suite = *unit.GetTestSuite(s);
        for (int t = 0; t < suite.total_test_count(); ++t) {
            const auto& info = *suite.GetTestInfo(t);
            if (!info.should_run() || !info.result()->Skipped()) continue;
            std::cout << "  SKIPPED " << suite.name() << "." << info.name() << ": " << skipReason(*info.result())
                      << "\n";
        }
    }
    std::cout.flush();
    return kSkippedExitStatus;
}

}  // namespace velto::test
