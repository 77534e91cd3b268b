#pragma once

namespace velto::test {

// Exit status of a test program whose cases all passed except some that
// skipped for want of something this machine lacks (a tool, cgroups, a
// display). CTest reports a test that exits with it as skipped, not passed.
inline constexpr int kSkippedExitStatus = 77;

// RUN_ALL_TESTS, then: a failure gives 1; otherwise, when cases skipped, it
// names each with its reason on standard output and gives kSkippedExitStatus;
// otherwise 0. A listing run (--gtest_list_tests) runs nothing and gives 0.
int runAllTestsReportingSkips();

}  // namespace velto::test
