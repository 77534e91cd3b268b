#include "MacAmbervaleKit/proxy/ProxyHelperApprovalFlow.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>

#include "platform/FakeProcessRunner.hpp"
#include "platform/FakeUserNotifications.hpp"
#include "protocol/proxy/VeltoProxyHelperConstants.hpp"
#include "ScratchHelperLocations.hpp"
#include "support/ScratchDir.hpp"

namespace velto {
namespace {

using test::ScratchDir;
namespace fs = std::filesystem;
namespace C = VeltoProxyHelperConstants;

// A cloud that hands out one profile (or none).
class ProfileCloud final : public IVeltoCloudClient {
public:
    explicit ProfileCloud(std::optional<ProxyProfile> profile) : profile_(std::move(profile)) {}
    boost::asio::awaitable<std::optional<ProxyProfile>> fetchProxyProfile() override { co_return profile_; }
    // Nothing else of the account is used by the proxy flow.
    void setTokenStore(std::shared_ptr<ICloudTokenStore>) override {}
    std::shared_ptr<ICloudTokenStore> tokenStore() const override { return nullptr; }
    void setOnAuthChange(std::function<void(bool)>) override {}
    void setOnSessionExpired(std::function<void()>) override {}
    std::string baseURL() const override { return ""; }
    void setBaseURL(const std::string&) override {}
    bool isSignedIn() const override { return true; }
    std::optional<std::string> email() const override { return std::nullopt; }
    std::optional<std::string> lastEmail() const override { return std::nullopt; }
    boost::asio::awaitable<CloudUser> fetchMe() override { co_return CloudUser{}; }
    boost::asio::awaitable<CloudTeamSnapshot> fetchTeam() override { co_return CloudTeamSnapshot{}; }

private:
    std::optional<ProxyProfile> profile_;
};

ProxyProfile explicitProfile() {
    ProxyProfile profile;
    profile.id = "p1";
    profile.managedBy = "quillmere";
    profile.enabled = true;
    profile.mode = "explicit";
    profile.http = ProxyProfile::ProxyEndpoint{"proxy.lan", 3128};
    return profile;
}

struct Row {
    const char* name;
    std::optional<ProxyProfile> profile;
    bool stageBundle;       // helper and units in the bundle
    bool registered;        // a registration request exists
    std::string systemProxy;
    std::optional<std::string> lastError;
    std::optional<std::string> profileId;
    bool git;
    bool affirmativePrompt;
};

TEST(ProxyHelperApprovalFlow, ScenarioTable) {
    ProxyProfile foreign = explicitProfile();
    foreign.managedBy = "someone-else";
    ProxyProfile disabled = explicitProfile();
    disabled.enabled = false;
    const std::vector<Row> rows{
        {"no profile, helper not in this build", std::nullopt, false, false, "cleared", std::nullopt, std::nullopt,
         false, false},
        {"disabled profile", disabled, false, false, "cleared", std::nullopt, "p1", false, false},
        // The scratch tree lies in the build folder, so this copy may not
        // register and the owner is not asked.
        {"explicit profile awaiting approval", explicitProfile(), true, true, "requires_approval",
         "Autorize o Velto em Ajustes → Geral → Itens de Login para aplicar o proxy do sistema.", "p1", true, false},
        {"explicit profile, helper not in this build", explicitProfile(), false, false, "unsupported",
         "Esta versão do Ambervale não inclui o helper de proxy de sistema.", "p1", true, false},
        {"a profile another tenant manages", foreign, true, true, "failed", std::nullopt, std::nullopt, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir scratch;
        const auto at = test::scratchHelperLocations(scratch.path());
        if (row.stageBundle) {
            for (auto file : {fs::path(C::bundleHelperFolder) / C::helperName,
                              fs::path(C::bundleUnitFolder) / C::socketUnitName,
                              fs::path(C::bundleUnitFolder) / C::serviceUnitName}) {
                fs::create_directories((at.bundle / file).parent_path());
                std::ofstream(at.bundle / file) << "x";
            }
        }
        if (row.registered) {
            fs::create_directories(at.requestFile.parent_path());
            std::ofstream(at.requestFile) << "uid=4242\n";
        }
        FakeProcessRunner git;
        git.setFallback([](const ProcessRequest&) { return ProcessResult{}; });
        auto notifications = std::make_shared<FakeUserNotifications>();
        auto helper = std::make_shared<AmbervaleProxyHelper>(at, notifications, [](double) {});
        auto user = std::make_shared<AmbervaleUserProxy>(scratch.path() / "config", git);
        ProxyHelperApprovalFlow flow(helper, at.bundle, notifications, user);
        ProfileCloud cloud(row.profile);
        ProxyHelperApprovalMemory memory;

        boost::asio::io_context context;
        auto future = boost::asio::co_spawn(context, flow.syncProfile("d1", cloud, memory), boost::asio::use_future);
        context.run();
        const auto outcome = future.get();

        EXPECT_EQ(outcome.state.deviceId, "d1");
        EXPECT_EQ(outcome.state.systemProxy, row.systemProxy);
        if (row.lastError || row.systemProxy != "failed") EXPECT_EQ(outcome.state.lastError, row.lastError);
        else EXPECT_TRUE(outcome.state.lastError.has_value());
        EXPECT_EQ(outcome.state.profileId, row.profileId);
        EXPECT_EQ(outcome.state.userScope.git, row.git);
        EXPECT_EQ(outcome.state.userScope.env, row.git);
        EXPECT_EQ(outcome.evaluation.prompt.has_value(), row.affirmativePrompt);
        if (row.affirmativePrompt) {
            EXPECT_TRUE(outcome.evaluation.prompt->affirmative);
            ASSERT_EQ(notifications->posted().size(), 1u);
            EXPECT_EQ(notifications->posted()[0].identifier, "proxy-helper-approval");
            EXPECT_NE(notifications->posted()[0].body.find("--approve 4242"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace velto
