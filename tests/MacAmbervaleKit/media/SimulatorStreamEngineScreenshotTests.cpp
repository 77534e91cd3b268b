// A viewer's screenshot of the simulator it watches: the owner's runs the
// simulator tool as the host always has; a teammate's runs it through that
// teammate's sandbox, or not at all.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "MacAmbervaleKit/isolation/TeammateLaunch.hpp"
#include "MacAmbervaleKit/isolation/TeammateProcessRunner.hpp"
#include "MacAmbervaleKit/isolation/TenantFolder.hpp"
#include "ViewerEngineFixture.hpp"
#include "support/RecordingAppleScriptRunner.hpp"
#include "support/ScratchDir.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUDID = "6F1C2B9A-0D3E-4A5B-8C7D-9E0F1A2B3C4D";

class SimulatorStreamEngineScreenshotTest : public test::ViewerEngineTest {
protected:
    void SetUp() override {
        ViewerEngineTest::SetUp();
        // The tool: writes a picture wherever the screenshot is asked for,
        // whoever starts it.
        runner_.setFallback([](const ProcessRequest& request) {
            const auto verb = std::find(request.argv.begin(), request.argv.end(), "screenshot");
            if (verb != request.argv.end() && verb + 1 != request.argv.end()) {
                std::ofstream(*(verb + 1), std::ios::binary) << "\x89PNG";
            }
            return ProcessResult{};
        });
        onActor([&] { engine_->focusDevice("iPhone 15", std::string(kUDID)); });
    }

    // The host's way for a teammate, with a sandbox that names whose it is
    // in front of the command and the teammate's tmp in the scratch folder;
    // "bob"'s environment cannot be made.
    void withTeammateShots(bool available = true) {
        SimulatorStreamEngine::InputServices services;
        services.scripts = scripts_;
        if (available) {
            services.teammateShot = [this](const std::string& teammate) {
                if (actor_.isCurrent()) ++shotsMadeOnActor_;
                if (teammate == "bob") throw TeammateSandboxError("teammate sandbox unavailable: no bwrap here");
                auto launch = std::make_shared<TeammateLaunch>();
                launch->userID = teammate;
                launch->environment = {{"HOME", (scratch_.path() / "home").string()}, {"PATH", "/usr/bin"}};
                launch->workingDirectory = scratch_.path();
                launch->confine = [teammate](const std::vector<std::string>& argv, const TeammateLaunch::Environment& env,
                                             const fs::path&) {
                    TeammateSandbox::ConfinedCommand command{{"sandbox-of-" + teammate}, env};
                    command.argv.insert(command.argv.end(), argv.begin(), argv.end());
                    return command;
                };
                auto tmp = std::make_shared<const TenantFolder>(TenantFolder::make(scratch_.path(), "tmp"));
                return AmbervaleSimulatorShot(std::make_shared<TeammateProcessRunner>(launch, runner_), tmp);
            };
        }
        onActor([&] { engine_->setInputServices(services); });
    }

    void screenshotFrom(std::optional<std::string> teammate) {
        auto viewer = attach();
        viewer->teammateID = std::move(teammate);
        receive(viewer, test::controlMessage("screenshot"));
    }

    std::vector<ProcessRequest> toolRuns() const {
        std::vector<ProcessRequest> runs;
        for (const auto& request : runner_.requests()) {
            if (std::find(request.argv.begin(), request.argv.end(), "screenshot") != request.argv.end()) {
                runs.push_back(request);
            }
        }
        return runs;
    }

    test::ScratchDir scratch_;
    // Teammate screenshots whose launch was made on the loop every viewer is
    // served on, rather than on a worker.
    std::atomic<int> shotsMadeOnActor_{0};
    std::shared_ptr<RecordingAppleScriptRunner> scripts_ = std::make_shared<RecordingAppleScriptRunner>();
};

TEST_F(SimulatorStreamEngineScreenshotTest, TheOwnersViewerRunsTheToolAsTheHost) {
    withTeammateShots();
    screenshotFrom(std::nullopt);
    ASSERT_TRUE(log_.waitFor(std::string("simctl screenshot udid=") + kUDID + " status=0 bytes=4"));
    const auto runs = toolRuns();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(std::vector<std::string>(runs[0].argv.begin(), runs[0].argv.begin() + 5),
              (std::vector<std::string>{"xcrun", "simctl", "io", kUDID, "screenshot"}));
    EXPECT_FALSE(runs[0].environment.has_value()) << "the host's own environment";
    EXPECT_FALSE(fs::path(runs[0].argv[5]).string().starts_with(scratch_.path().string()));
}

TEST_F(SimulatorStreamEngineScreenshotTest, ATeammatesViewerRunsTheToolInItsSandboxWithItsEnvironment) {
    withTeammateShots();
    screenshotFrom("alice");
    ASSERT_TRUE(log_.waitFor(std::string("simctl screenshot udid=") + kUDID + " status=0 bytes=4"));
    const auto runs = toolRuns();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(std::vector<std::string>(runs[0].argv.begin(), runs[0].argv.begin() + 6),
              (std::vector<std::string>{"sandbox-of-alice", "xcrun", "simctl", "io", kUDID, "screenshot"}));
    ASSERT_TRUE(runs[0].environment.has_value());
    EXPECT_EQ(runs[0].environment->at("HOME"), (scratch_.path() / "home").string());
    EXPECT_EQ(runs[0].environment->count("DISPLAY"), 0u);
    // Written where its sandbox can write, its own tmp, and gone afterwards.
    EXPECT_EQ(fs::path(runs[0].argv[6]).parent_path(), scratch_.path() / "tmp");
    EXPECT_TRUE(fs::is_empty(scratch_.path() / "tmp"));
    EXPECT_TRUE(scripts_->sources().empty()) << "a capture that worked needs no menu";
    EXPECT_EQ(shotsMadeOnActor_, 0) << "the teammate's launch was made on the loop";
}

TEST_F(SimulatorStreamEngineScreenshotTest, ATeammateWhoseSandboxCannotBeMadeIsRefusedAndNothingRuns) {
    const struct {
        const char* label;
        bool makerAvailable;
        const char* teammate;
        const char* logged;
    } cases[] = {
        {"environment cannot be made", true, "bob",
         "screenshot refused for teammate bob: teammate sandbox unavailable: no bwrap here"},
        {"no way to run a teammate's programs", false, "carol",
         "screenshot refused for teammate carol: this host runs no programs for teammates"},
    };
    for (const auto& c : cases) {
        withTeammateShots(c.makerAvailable);
        screenshotFrom(std::string(c.teammate));
        EXPECT_TRUE(log_.waitFor(c.logged)) << c.label;
    }
    EXPECT_TRUE(toolRuns().empty()) << "no tool ran, as the host or anyone";
    EXPECT_TRUE(scripts_->sources().empty()) << "no menu script stands in for a refused screenshot";
}

}  // namespace
}  // namespace velto
