#include "MacAmbervaleKit/isolation/TeammateLaunch.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "platform/ProcessRunner.hpp"
#include "platform/TeammateSandbox.hpp"
#include "tests/support/FakeTeamIsolation.hpp"
#include "tests/support/ScratchDir.hpp"

namespace velto::test {
namespace {

namespace fs = std::filesystem;

const std::string kLaunchedMate = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

class TeammateLaunchTests : public ::testing::Test {
protected:
    TeammateLaunchTests() : isolation_(dir_.path() / "Tenants") { isolation_.setArmed(true); }

    fs::path tenant() const { return dir_.path() / "Tenants" / kLaunchedMate; }

    static std::optional<std::string> unavailable(TeammateSandbox& sandbox) {
        try {
            sandbox.program();
            return std::nullopt;
        } catch (const TeammateSandboxError& error) {
            return error.message();
        }
    }

    ScratchDir dir_;
    FakeTeamIsolation isolation_;
};

std::map<std::string, std::string> printedVariables(const std::string& text) {
    std::map<std::string, std::string> variables;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const auto equals = line.find('=');
        if (equals != std::string::npos) variables[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return variables;
}

// The signing keychain tool is run this way: in the teammate's sandbox, as
// the teammate (the teammate account on a root host), with the teammate's
// environment and none of the host's, its secrets reaching it on standard
// input only.
TEST_F(TeammateLaunchTests, AHostProgramRunsAsTheTeammateInItsSandboxWithItsEnvironment) {
    TeammateSandbox sandbox;
    if (auto reason = unavailable(sandbox)) GTEST_SKIP() << *reason;
    ::setenv("VELTO_HOST_ONLY_SECRET", "s3cr3t", 1);
    ProcessRequest request{.argv = {"/bin/sh", "-c",
                                    "read line; echo LINE=$line; echo UID=$(id -u); "
                                    "echo NNP=$(awk '/^NoNewPrivs:/ {print $2}' /proc/self/status); "
                                    "echo CWD=$(pwd -P); env"},
                           .standardInput = "keychain password\n",
                           .timeout = std::chrono::seconds(60)};
    const ProcessRequest confined = TeammateLaunch::confinedHostProgram(isolation_, kLaunchedMate, request, sandbox);
    ::unsetenv("VELTO_HOST_ONLY_SECRET");
    EXPECT_NE(confined.argv.front(), "/bin/sh") << "the program was not put into the sandbox";
    const ProcessResult result = ProcessRunner::shared().run(confined);
    ASSERT_TRUE(result.succeeded()) << result.standardError;

    const auto seen = printedVariables(result.standardOutput);
    const auto account = TeammateSandbox::account();
    EXPECT_EQ(seen.at("LINE"), "keychain password");
    EXPECT_EQ(seen.at("UID"), std::to_string(account ? account->uid : ::getuid()));
    EXPECT_EQ(seen.at("NNP"), "1");
    EXPECT_EQ(seen.at("CWD"), tenant().string());
    EXPECT_EQ(seen.at("HOME"), tenant().string());
    EXPECT_EQ(seen.at("VELTO_TENANT_ID"), kLaunchedMate);
    EXPECT_EQ(seen.at("USER"), "u_" + kLaunchedMate);
    // Neither the host's variables nor the teammate's own tool and signing
    // folders, which the teammate writes in and whose making runs this
    // program.
    EXPECT_EQ(seen.count("VELTO_HOST_ONLY_SECRET"), 0u);
    EXPECT_EQ(seen.count("VELTO_SIGNING_KEYCHAIN"), 0u);
    EXPECT_EQ(seen.at("PATH").find(tenant().string()), std::string::npos) << seen.at("PATH");
}

TEST_F(TeammateLaunchTests, WhereTheSandboxCannotBeMadeNothingStartsAndTheCauseIsNamed) {
    const ProcessRequest request{.argv = {"/bin/true"}};
    TeammateSandbox withoutBubblewrap(std::string("/nonexistent"));
    try {
        TeammateLaunch::confinedHostProgram(isolation_, kLaunchedMate, request, withoutBubblewrap);
        ADD_FAILURE() << "confined without bubblewrap";
    } catch (const TeammateSandboxError& error) {
        EXPECT_EQ(error.message(), "teammate sandbox unavailable: bubblewrap (bwrap) is not installed or not in PATH");
    }
    isolation_.setEnvironmentFails(true);
    try {
        TeammateLaunch::confinedHostProgram(isolation_, kLaunchedMate, request, withoutBubblewrap);
        ADD_FAILURE() << "confined without the teammate's folders";
    } catch (const TeammateSandboxError& error) {
        EXPECT_EQ(error.message(), "teammate sandbox unavailable: could not make the teammate's folders");
    }
}

}  // namespace
}  // namespace velto::test
