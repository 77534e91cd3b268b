#include "MacAmbervaleKit/agent/AmbervaleAgentSigningMethods.hpp"

#include "ClientMethodsFixture.hpp"
#include "MacAmbervaleKit/isolation/TenantSigningStore.hpp"
#include "support/FakeSecretStore.hpp"
#include "platform/ProcessRunner.hpp"
#include "platform/TeammateSandbox.hpp"

namespace velto {
namespace {

const std::string kSigningTeammate = "5f2a9c1e-0b7d-4e61-9a3f-2c8d7e6b1a40";

class AmbervaleAgentSigningMethodsTests : public test::ClientMethodsFixture {
protected:
    void routeMethods(AmbervaleAgentServer& s) override {
        s.methodServices.signingStore = &store;
    }

    // A connection that presented the teammate's ticket.
    Json askAsTeammate(const std::string& method, const Json& params) {
        test::LoopbackClient client(agentPort);
        client.sendRequest(test::makeRequest("session.hello", "h", {{"ticket", "t-member"}}));
        EXPECT_EQ(client.readReply()["result"]["ok"], true);
        client.sendRequest(test::makeRequest(method, "r", params));
        return client.readReply();
    }

    test::TempDir tenants;
    FakeSecretStore secrets;
    std::vector<std::string> confinedFor;
    std::optional<std::string> sandboxRefusal;
    TenantSigningStore store{{[this] { return isolation->isArmed(); },
                              [this](const std::string& id) {
                                  std::filesystem::create_directories(tenants.path() / id);
                                  return tenants.path() / id;
                              },
                              [this](const std::string& id, ProcessRequest request) {
                                  confinedFor.push_back(id);
                                  if (sandboxRefusal) throw TeammateSandboxError(*sandboxRefusal);
                                  return request;
                              }},
                             secrets,
                             {std::filesystem::path(VELTO_BINARY_DIR) / "app/velto-security", "/usr/bin"},
                             ProcessRunner::shared()};
};

TEST_F(AmbervaleAgentSigningMethodsTests, WithIsolationOffStatusIsFixedAndChangesAreRefusedFirst) {
    const Json status = ask("signing.status", nullptr, nullptr);
    EXPECT_EQ(status["result"], (Json{{"isolationArmed", false}, {"hasCertificate", false}, {"identities", Json::array()},
                                      {"profileCount", 0}, {"hasAscKey", false}}));
    for (const char* method : {"signing.importP12", "signing.importProfile", "signing.importAscKey", "signing.remove"}) {
        EXPECT_EQ(errorText(ask(method, Json::object())), "Private workspaces must be on to manage signing") << method;
    }
}

TEST_F(AmbervaleAgentSigningMethodsTests, ArmedTheTeammatesOwnMaterialIsManaged) {
    isolation->setArmed(true);
    isolation->addTicket("t-member", {kSigningTeammate, "member"});
    EXPECT_EQ(errorText(ask("signing.remove", {{"kind", "all"}})), "session.hello ticket required");

    for (const auto& [method, key] : std::vector<std::pair<std::string, std::string>>{
             {"signing.importP12", "p12Base64"}, {"signing.importProfile", "profileBase64"}}) {
        for (const Json& value : {Json("TUlJ\nQUFB"), Json(""), Json("not base64!"), Json(nullptr)}) {
            EXPECT_EQ(errorText(askAsTeammate(method, {{key, value}})), method + " requires " + key) << value.dump();
        }
    }

    const Json imported = askAsTeammate(
        "signing.importAscKey", {{"p8", "-----BEGIN PRIVATE KEY-----\nK\n-----END PRIVATE KEY-----"},
                                 {"keyId", "KEY1"}, {"issuerId", "ISS"}});
    EXPECT_EQ(imported["result"], (Json{{"ok", true}})) << imported.dump();
    const Json status = askAsTeammate("signing.status", nullptr);
    EXPECT_EQ(status["result"]["isolationArmed"], true);
    EXPECT_EQ(status["result"]["hasAscKey"], true);
    EXPECT_EQ(status["result"]["ascKeyId"], "KEY1");
    EXPECT_TRUE(std::filesystem::exists(tenants.path() / kSigningTeammate / "Signing/asc/AuthKey_KEY1.p8"));

    EXPECT_EQ(errorText(askAsTeammate("signing.remove", {{"kind", "P12"}})), "remove kind must be p12, asc, or all");
    EXPECT_EQ(askAsTeammate("signing.remove", Json::object())["result"], (Json{{"ok", true}}));
    EXPECT_EQ(askAsTeammate("signing.status", nullptr)["result"]["hasAscKey"], false);
}

TEST_F(AmbervaleAgentSigningMethodsTests, TheKeychainToolRunsInTheTeammatesSandboxOrTheMethodIsRefusedWithTheCause) {
    isolation->setArmed(true);
    isolation->addTicket("t-member", {kSigningTeammate, "member"});
    // A keychain made earlier, so that each method goes straight to the tool.
    const std::filesystem::path signing = tenants.path() / kSigningTeammate / "Signing";
    std::filesystem::create_directories(signing / "signing.keychain-db");
    secrets.write(TenantSigningStore::keychainService, kSigningTeammate, "keychain-password");
    sandboxRefusal = "teammate sandbox unavailable: bubblewrap (bwrap) is not installed or not in PATH";
    for (const auto& [method, params] : std::vector<std::pair<std::string, Json>>{
             {"signing.importP12", {{"p12Base64", "TUlJ"}, {"password", "pw"}}}, {"signing.status", nullptr}}) {
        confinedFor.clear();
        const Json refused = askAsTeammate(method, params);
        EXPECT_EQ(errorText(refused), "scope_denied: " + *sandboxRefusal) << method << " " << refused.dump();
        EXPECT_EQ(confinedFor, std::vector<std::string>{kSigningTeammate}) << method;
    }
    // The bundle written for the tool is gone with the refusal.
    for (const auto& entry : std::filesystem::directory_iterator(signing)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("velto-")) << entry.path();
    }
}

}  // namespace
}  // namespace velto
