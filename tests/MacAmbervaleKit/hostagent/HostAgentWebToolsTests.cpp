#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stop_token>

#include "MacAmbervaleKit/hostagent/HostAgentToolExecutor.hpp"
#include "protocol/github/GitHubStandIn.hpp"

namespace velto::test {
namespace {

// The executor hands "github_" calls and "fetch_url" to the GitHub client
// with the job's token and the call's arguments.
class HostAgentWebToolsTests : public ::testing::Test {
protected:
    HostAgentWebToolsTests() {
        auto client = std::make_shared<const HTTPClient>(HTTPClient::Options{standIn_.caFile()});
        HostAgentToolExecutor::Services services;
        services.github.apiOrigin = standIn_.origin();
        services.github.client = client;
        services.fetchClient = client;
        executor_ = std::make_unique<HostAgentToolExecutor>(std::move(services));
    }

    HostAgentToolResult call(const std::string& name, const std::string& argumentsJSON,
                             std::optional<std::string> token) const {
        return executor_->executeTool(name, argumentsJSON, HostAgentToolContext{.githubToken = std::move(token)});
    }

    GitHubStandIn standIn_;
    std::unique_ptr<HostAgentToolExecutor> executor_;
};

TEST_F(HostAgentWebToolsTests, GitHubCallsCarryTheJobsTokenToTheAPIOrigin) {
    standIn_.script("GET /user", Json::array({{{"status", 200}, {"body", R"({"login":"octo"})"}}}));
    EXPECT_EQ(call("github_whoami", "{}", "tok-1"), (HostAgentToolResult{"login=octo", false}));
    const Json requests = standIn_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0]["headers"].dump().find(R"(["Authorization","Bearer tok-1"])") != std::string::npos);
}

TEST_F(HostAgentWebToolsTests, ArgumentsThatAreNotAnObjectReadAsNone) {
    for (const char* arguments : {"", "[1]", "{broken"}) {
        EXPECT_EQ(call("github_create_gist", arguments, "tok"), (HostAgentToolResult{"Provide content", true}))
            << arguments;
    }
    EXPECT_EQ(call("github_whoami", "{}", std::nullopt).text,
              "GitHub is not connected. Settings → GitHub: Sign in with GitHub, or paste a PAT.");
    EXPECT_EQ(standIn_.requests().size(), 0u);
}

TEST_F(HostAgentWebToolsTests, FetchReadsTheURLArgumentAndSendsNoToken) {
    const Json arguments = {{"url", standIn_.origin() + "/bytes/3"}};
    EXPECT_EQ(call("fetch_url", arguments.dump(), "tok-2"), (HostAgentToolResult{"aaa", false}));
    EXPECT_EQ(call("fetch_url", "{}", "tok-2"), (HostAgentToolResult{"Provide an http(s) URL", true}));
    const Json requests = standIn_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["headers"].dump().find("tok-2"), std::string::npos);
}

// A cancelled job's stop request reaches a tool's transfer: the stand-in
// trickles a byte now and then and never finishes, so only the stop ends the
// call, and the stand-in sees the client hang up before it is released.
TEST_F(HostAgentWebToolsTests, AStopRequestEndsARunningFetchOrGitHubCall) {
    standIn_.script("GET /user", Json::array({{{"stall", true}}}));
    const std::vector<std::pair<std::string, Json>> calls{
        {"fetch_url", {{"url", standIn_.origin() + "/stall"}}}, {"github_whoami", Json::object()}};
    for (std::size_t index = 0; index < calls.size(); ++index) {
        const auto& [name, arguments] = calls[index];
        std::stop_source stop;
        auto result = std::async(std::launch::async, [&, name = name, arguments = arguments] {
            return executor_->executeTool(name, arguments.dump(),
                                          HostAgentToolContext{.githubToken = "tok", .stop = stop.get_token()});
        });
        standIn_.command({{"op", "wait_stall"}, {"index", index}});
        stop.request_stop();
        // Only ends a run the stop never reached; the stand-in's outcome decides.
        const bool ended = result.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        // The stand-in notices the hang-up at its next look at the socket;
        // the deadline only ends a run where it never comes.
        const Json outcome = standIn_.command({{"op", "stall_outcome"}, {"index", index}, {"timeout", 30}})["outcome"];
        standIn_.command({{"op", "release"}, {"index", index}});
        EXPECT_EQ(outcome, "client closed") << name;
        EXPECT_TRUE(ended) << name;
        EXPECT_TRUE(result.get().isError) << name;
    }
}

}  // namespace
}  // namespace velto::test
