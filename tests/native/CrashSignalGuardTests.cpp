#include <gtest/gtest.h>

#include <sys/stat.h>

#include <stdexcept>

#include "native/CrashSignalGuard.hpp"
#include "support/TestSupport.hpp"

// These tests set the guard's paths without installing its handlers, so a
// failing test still crashes the ordinary way. The handlers, the relaunch and
// the exit status are exercised on a real process in
// tests/MacAmbervaleKit/runtime/AmbervaleCrashGuardTests.cpp.

namespace velto {
namespace {

class CrashSignalGuardTest : public ::testing::Test {
protected:
    void SetUp() override { setCrashGuardPathsForTesting(log.string(), stamp.string()); }
    void TearDown() override { setCrashGuardPathsForTesting("", ""); }

    test::TempDir temp;
    std::filesystem::path log = temp / "ambervale.log";
    std::filesystem::path stamp = temp / "crash.stamp";
};

TEST_F(CrashSignalGuardTest, AppendsWholeLines) {
    appendCrashLogLine("");
    EXPECT_TRUE(std::filesystem::exists(log));
    EXPECT_EQ(test::readFile(log), "");
    appendCrashLogLine("[crash] one");
    appendCrashLogLine("[crash] two\n");
    appendCrashLogLine(nullptr);
    EXPECT_EQ(test::readFile(log), "[crash] one\n[crash] two\n");

    setCrashGuardPathsForTesting("", stamp.string());
    appendCrashLogLine("[crash] nowhere");
    EXPECT_EQ(test::readFile(log), "[crash] one\n[crash] two\n");
}

TEST_F(CrashSignalGuardTest, CrashLoopWindowIsUnder45Seconds) {
    constexpr std::int64_t now = 1797169593;
    struct Case {
        std::optional<std::string> stamp;  // absent: no stamp file
        bool relaunch;
    };
    const Case cases[] = {
        {std::nullopt, true},
        {std::to_string(now) + "\n", false},
        {std::to_string(now - 30) + "\n", false},
        {std::to_string(now - 44) + "\n", false},
        {std::to_string(now - 45) + "\n", true},
        {std::to_string(now - 3600) + "\n", true},
        {std::to_string(now + 1) + "\n", true},  // from the future: no loop
        {"  \t" + std::to_string(now - 10) + "junk", false},
        {"+" + std::to_string(now - 10), false},
        {"", true},
        {"garbage", true},
        {"-" + std::to_string(now - 10), true},
        {"0\n", true},
        {"99999999999999999999999999999", true},
        {"-99999999999999999999999999999", true},
        {std::string(40, ' ') + std::to_string(now - 10), true},  // past the 31 bytes read
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stamp.value_or("(none)"));
        std::filesystem::remove(stamp);
        std::filesystem::remove(log);
        if (c.stamp) test::writeFile(stamp, *c.stamp);

        EXPECT_EQ(crashLoopCheckAt(now), c.relaunch);

        if (c.relaunch) {
            EXPECT_EQ(test::readFile(stamp), std::to_string(now) + "\n");
            EXPECT_EQ(test::readFile(log), "");
        } else {
            EXPECT_EQ(test::readFile(stamp), *c.stamp);
            EXPECT_EQ(test::readFile(log), "[crash] crash loop (<45s), not relaunching\n");
        }
    }
}

// Whatever sits where the stamp should be, the crashing host goes on.
TEST_F(CrashSignalGuardTest, AStampThatIsNoFileCountsAsAbsent) {
    ASSERT_EQ(::mkfifo(stamp.c_str(), 0600), 0);
    EXPECT_TRUE(crashLoopCheckAt(1797169593));
    std::filesystem::remove(stamp);
    std::filesystem::create_directory(stamp);
    EXPECT_TRUE(crashLoopCheckAt(1797169593));
    EXPECT_TRUE(std::filesystem::is_directory(stamp));
}

TEST_F(CrashSignalGuardTest, WithoutAStampPathEveryCrashMayRelaunch) {
    setCrashGuardPathsForTesting(log.string(), "");
    EXPECT_TRUE(crashLoopCheckAt(1797169593));
    EXPECT_TRUE(crashLoopCheckAt(1797169594));
    EXPECT_FALSE(std::filesystem::exists(stamp));
}

TEST_F(CrashSignalGuardTest, UnwritableStampStillRelaunches) {
    setCrashGuardPathsForTesting(log.string(), (temp / "missing" / "crash.stamp").string());
    EXPECT_TRUE(crashLoopCheckAt(1797169593));
}

struct NoReason : std::exception {
    const char* what() const noexcept override { return ""; }
};

TEST_F(CrashSignalGuardTest, RunCatchingExceptionTurnsExceptionsIntoText) {
    char buffer[64];
    EXPECT_EQ(runCatchingException([] {}, buffer, sizeof buffer), 0);
    EXPECT_EQ(runCatchingException(nullptr, buffer, sizeof buffer), 0);
    EXPECT_EQ(test::readFile(log), "");

    struct Case {
        std::function<void()> block;
        std::size_t size;
        std::string text;
        std::string line;
    };
    const Case cases[] = {
        {[] { throw std::runtime_error("spawn failed"); }, 64, "spawn failed",
         "[crash] swallowed std::runtime_error — spawn failed\n"},
        {[] { throw std::runtime_error("spawn failed"); }, 6, "spawn", ""},
        {[] { throw NoReason(); }, 64, "velto::(anonymous namespace)::NoReason", ""},
        {[] { throw 42; }, 64, "int", "[crash] swallowed int — int\n"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(log);
        std::fill(std::begin(buffer), std::end(buffer), 'X');
        EXPECT_EQ(runCatchingException(c.block, buffer, c.size), -1);
        EXPECT_EQ(std::string(buffer), c.text);
        if (!c.line.empty()) {
            EXPECT_EQ(test::readFile(log), c.line);
        }
    }
    EXPECT_EQ(runCatchingException([] { throw 1; }, nullptr, 0), -1);
}

}  // namespace
}  // namespace velto
