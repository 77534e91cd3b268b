#include "MacAmbervaleKit/device/AmbervaleSimulatorShot.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "MacAmbervaleKit/core/MainActor.hpp"
#include "MacAmbervaleKit/isolation/TenantFolder.hpp"
#include "support/FakeProcessRunner.hpp"
#include "support/LogCapture.hpp"
#include "support/ScratchDir.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;

class AmbervaleSimulatorShotTests : public ::testing::Test {
protected:
    void SetUp() override { actor.start(); }
    void TearDown() override { actor.stop(); }

    std::optional<std::string> capture(const std::string& udid) {
        AmbervaleSimulatorShot shot(runner);
        return actor.run([&] { return shot.capture(udid); });
    }

    // Answers like the tool, after noting where it was told to write and
    // whether that folder was private.
    FakeProcessRunner::Handler tool(std::string png, int status) {
        return [this, png, status](const ProcessRequest& request) {
            written = request.argv.at(5);
            struct stat info {};
            folderMode = ::stat(fs::path(*written).parent_path().c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
            if (status == 0) std::ofstream(*written, std::ios::binary) << png;
            ProcessResult result;
            result.exitCode = status;
            return result;
        };
    }

    test::LogCapture log;
    MainActor actor;
    FakeProcessRunner runner;
    std::optional<std::string> written;
    mode_t folderMode = 0;
};

TEST_F(AmbervaleSimulatorShotTests, ReturnsThePNGAndLeavesNoFileBehind) {
    runner.setFallback(tool("\x89PNG\r\n\x1a\nbody", 0));
    const auto png = capture("  8A1F2C7E-0B9D-4C1E  ");
    ASSERT_TRUE(png.has_value());
    EXPECT_EQ(*png, "\x89PNG\r\n\x1a\nbody");
    const auto requests = runner.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(std::vector<std::string>(requests[0].argv.begin(), requests[0].argv.begin() + 5),
              (std::vector<std::string>{"xcrun", "simctl", "io", "8A1F2C7E-0B9D-4C1E", "screenshot"}));
    ASSERT_TRUE(written);
    EXPECT_TRUE(std::regex_match(fs::path(*written).filename().string(), std::regex(R"(velto-sim-8A1F2C7E-\d+\.png)")));
    EXPECT_EQ(folderMode, 0700u);
    EXPECT_FALSE(fs::exists(fs::path(*written).parent_path())) << "the private folder is removed";
    EXPECT_TRUE(std::regex_search(log.text(),
                                  std::regex(R"(simctl screenshot udid=8A1F2C7E-0B9D-4C1E status=0 bytes=12 ms=\d+)")));
}

TEST_F(AmbervaleSimulatorShotTests, FailuresAnswerNoneAndSayWhy) {
    const struct {
        const char* label;
        FakeProcessRunner::Handler handler;
        const char* logged;
    } cases[] = {
        {"not booted", tool("", 148), R"(udid=AB status=148 ms=\d+ \(no png\))"},
        {"empty file", tool("", 0), R"(udid=AB status=0 ms=\d+ \(no png\))"},
        {"tool missing",
         [](const ProcessRequest&) -> ProcessResult { throw ProcessLaunchError(ENOENT, "xcrun: not found"); },
         R"(simctl screenshot launch failed: xcrun: not found[^]*udid=AB status=-1 ms=\d+ \(no png\))"},
    };
    for (const auto& c : cases) {
        written.reset();
        runner.setFallback(c.handler);
        EXPECT_EQ(capture("AB"), std::nullopt) << c.label;
        if (written) {
            EXPECT_FALSE(fs::exists(fs::path(*written).parent_path())) << c.label;
        }
        EXPECT_TRUE(std::regex_search(log.text(), std::regex(c.logged))) << c.label;
    }
}

TEST_F(AmbervaleSimulatorShotTests, BlankOrOptionLikeUdidsRunNothing) {
    runner.setFallback(tool("png", 0));
    EXPECT_EQ(capture(""), std::nullopt);
    EXPECT_EQ(capture(" \n\t"), std::nullopt);
    EXPECT_EQ(capture("-h"), std::nullopt);
    EXPECT_TRUE(runner.requests().empty());
}

// The udid comes from a client: its slashes and dots do not lead the file
// out of the private folder, and the log keeps a bounded part of it.
TEST_F(AmbervaleSimulatorShotTests, AUdidNamesTheFileOnlyByItsLettersAndDigits) {
    runner.setFallback(tool("png", 0));
    const std::string udid = "../../" + std::string(5000, 'x');
    EXPECT_EQ(capture(udid), "png");
    ASSERT_TRUE(written);
    EXPECT_TRUE(std::regex_match(fs::path(*written).filename().string(), std::regex(R"(velto-sim-______xx-\d+\.png)")))
        << *written;
    EXPECT_EQ(runner.requests().at(0).argv.at(3), udid) << "the tool itself gets the udid as sent";
    const std::string text = log.text();
    EXPECT_EQ(text.find(std::string(1000, 'x')), std::string::npos);
    EXPECT_NE(text.find("(5006 bytes)"), std::string::npos) << text.substr(0, 400);
}


// A teammate's tool writes in the teammate's own tmp, where the teammate may
// put anything under the name the host reads back: only a plain file of its
// own is taken, never what a link leads to, and the host's file stays.
TEST_F(AmbervaleSimulatorShotTests, ATeammatesFileIsReadFromItsTmpWithoutFollowingALink) {
    const test::ScratchDir scratch;
    const fs::path secret = scratch.path() / "host-secret";
    std::ofstream(secret) << "the owner's";
    const struct {
        const char* label;
        std::function<void(const fs::path&)> tool;
        std::optional<std::string> expected;
    } cases[] = {
        {"a picture", [](const fs::path& file) { std::ofstream(file, std::ios::binary) << "png"; }, "png"},
        {"a link to the host's file", [&](const fs::path& file) { fs::create_symlink(secret, file); }, std::nullopt},
        {"a folder", [](const fs::path& file) { fs::create_directory(file); }, std::nullopt},
    };
    for (const auto& c : cases) {
        FakeProcessRunner tool;
        tool.setFallback([&](const ProcessRequest& request) {
            written = request.argv.back();
            c.tool(*written);
            return ProcessResult{};
        });
        auto tmp = std::make_shared<const TenantFolder>(TenantFolder::make(scratch.path(), "tmp"));
        const AmbervaleSimulatorShot shot(std::shared_ptr<IProcessRunner>(&tool, [](IProcessRunner*) {}), tmp);
        written.reset();
        EXPECT_EQ(actor.run([&] { return shot.capture("AB"); }), c.expected) << c.label;
        ASSERT_TRUE(written) << c.label;
        EXPECT_EQ(fs::path(*written).parent_path(), scratch.path() / "tmp") << c.label;
        EXPECT_FALSE(fs::is_symlink(*written)) << c.label << ": the link is removed";
        std::error_code ignored;
        fs::remove_all(*written, ignored);
    }
    std::ifstream kept(secret);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "the owner's");
}

}  // namespace
}  // namespace velto
