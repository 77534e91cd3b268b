// The main of every GoogleTest program but the window's: gtest's own, except
// that a run in which cases skipped says so in its exit status.
#include <gtest/gtest.h>

#include "support/SkipAwareRun.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return velto::test::runAllTestsReportingSkips();
}
