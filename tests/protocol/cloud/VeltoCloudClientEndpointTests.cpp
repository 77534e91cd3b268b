#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "protocol/cloud/CloudCredentialKeys.hpp"
#include "protocol/cloud/CloudEngineFixture.hpp"

namespace velto::test {
namespace {

// An id with every character that could leave its path segment.
constexpr const char* kAwkwardID = "dev/1?x#y ..";
constexpr const char* kAwkwardSegment = "dev%2F1%3Fx%23y%20..";

class VeltoCloudClientEndpointTests : public CloudEngineFixture {
public:
    using CloudEngineFixture::run;
    using CloudEngineFixture::standIn;
    template <class T>
    std::string ran(boost::asio::awaitable<T> work) {
        run(std::move(work));
        return "done";
    }
};

// One endpoint: what it must put on the wire, and what its reply decodes to.
struct EndpointCase {
    const char* name;
    std::string method;
    std::string path;  // as the stand-in received it
    std::function<std::optional<Json>(VeltoCloudClient&)> body;  // none: no body at all
    std::function<std::string(VeltoCloudClientEndpointTests&, VeltoCloudClient&)> call;
    std::string decoded;
};

std::optional<Json> noBody(VeltoCloudClient&) { return std::nullopt; }

std::vector<EndpointCase> endpointCases() {
    using T = VeltoCloudClientEndpointTests;
    using C = VeltoCloudClient;
    auto fixed = [](Json body) { return [body](C&) -> std::optional<Json> { return body; }; };
    DeviceProxyState state;
    state.deviceId = "not-sent";
    state.systemProxy = "pac";
    state.userScope = {true, false, true};
    state.appliedAt = "2026-01-01T00:00:00Z";
    CloudHeartbeat beat{true, false, "1.2", "studio", "Studio", "", 0, 0, 0, {}};
    return {
        {"exchangeAuthorizationCode", "POST", "/v1/oauth/token",
         [](C& c) -> std::optional<Json> {
             return Json{{"grant_type", "authorization_code"}, {"client_id", "cid"}, {"code", "the-code"},
                         {"redirect_uri", "velto://done"}, {"code_verifier", "the-verifier"},
                         {"machine_id", c.machineID()}};
         },
         [](T& t, C& c) {
             // The stand-in trades only codes it issued, for their verifier.
             t.standIn.command({{"op", "grant"}, {"code", "the-code"}, {"client_id", "cid"},
                                {"redirect_uri", "velto://done"}, {"verifier", "the-verifier"}});
             t.run(c.exchangeAuthorizationCode("cid", "the-code", "velto://done", "the-verifier"));
             return c.email().value_or("");
         },
         "owner@example.org"},
        {"signInWithApple", "POST", "/v1/auth/oauth/apple",
         [](C& c) -> std::optional<Json> {
             return Json{{"identity_token", "id-token"}, {"machine_id", c.machineID()}, {"email", "a@b.c"},
                         {"full_name", "A B"}};
         },
         [](T& t, C& c) {
             t.run(c.signInWithApple("id-token", "a@b.c", "A B"));
             // The account read afterwards replaces the e-mail, not the last e-mail.
             return *c.lastEmail() + " " + *c.email();
         },
         "a@b.c owner@example.org"},
        {"registerAccount", "POST", "/v1/auth/register",
         [](C& c) -> std::optional<Json> {
             return Json{{"email", " New@Example.org"}, {"password", " pass word "}, {"machine_id", c.machineID()}};
         },
         [](T& t, C& c) {
             const std::string type = t.run(c.registerAccount(" New@Example.org", " pass word ")).tokenType;
             return type + " " + *c.email();
         },
         "Bearer  New@Example.org"},
        {"login", "POST", "/v1/auth/login",
         [](C& c) -> std::optional<Json> {
             return Json{{"email", "owner@example.org"}, {"password", "pw"}, {"machine_id", c.machineID()}};
         },
         [](T& t, C& c) { return t.run(c.login("owner@example.org", "pw")).tokenType; }, "Bearer"},
        {"fetchMe", "GET", "/v1/me", noBody, [](T& t, C& c) { return t.run(c.fetchMe()).role; }, "owner"},
        {"deleteAccount", "DELETE", "/v1/me", fixed({{"confirm_email", "owner@example.org"}}),
         [](T& t, C& c) {
             t.run(c.deleteAccount("  owner@example.org\n"));
             return std::string(c.isSignedIn() || c.lastEmail() ? "kept" : "signed out");
         },
         "signed out"},
        {"registerDevice", "POST", "/v1/devices/register",
         fixed({{"machine_id", "m"}, {"display_name", "D"}, {"hostname", "h"}, {"app_version", "1"}}),
         [](T& t, C& c) { return t.run(c.registerDevice("m", "D", "h", "1")).id; }, "dev-1"},
        {"sendHeartbeat", "POST", std::string("/v1/devices/") + kAwkwardSegment + "/heartbeat",
         fixed({{"online", true}, {"accepting", false}, {"app_version", "1.2"}, {"hostname", "studio"},
                {"display_name", "Studio"}, {"public_host", ""}, {"public_ssh_port", 0}, {"public_agent_port", 0},
                {"public_media_port", 0}, {"direct_addresses", Json::array()}}),
         [beat](T& t, C& c) { return t.run(c.sendHeartbeat(kAwkwardID, beat)).id; }, kAwkwardSegment},
        {"listDevices", "GET", "/v1/devices", noBody,
         [](T& t, C& c) {
             const auto devices = t.run(c.listDevices());
             return devices.size() == 2 ? devices[1].id : "";
         },
         "dev-2"},
        {"deleteDevice", "DELETE", std::string("/v1/devices/") + kAwkwardSegment, noBody,
         [](T& t, C& c) { return t.ran(c.deleteDevice(kAwkwardID)); }, "done"},
        {"logoutDevice", "POST", "/v1/devices/d-1/logout", noBody,
         [](T& t, C& c) { return t.ran(c.logoutDevice("d-1")); }, "done"},
        {"requestCapabilityTicket", "POST", "/v1/capabilities",
         fixed({{"device_id", "d-1"}, {"client_kind", "cli"}, {"key_fingerprint", "SHA256:x"}}),
         [](T& t, C& c) { return t.run(c.requestCapabilityTicket("d-1", "cli", "SHA256:x")).ticket; }, "ticket-1"},
        {"requestCapabilityTicket without a fingerprint", "POST", "/v1/capabilities",
         fixed({{"device_id", "d-1"}, {"client_kind", "cli"}}),
         [](T& t, C& c) { return *t.run(c.requestCapabilityTicket("d-1", "cli", "")).deviceId; }, "d-1"},
        {"createRelaySession", "POST", "/v1/relay/sessions", fixed({{"device_id", "d-1"}, {"client_kind", "cli"}}),
         [](T& t, C& c) { return t.run(c.createRelaySession("d-1", "cli")).id; }, "rs-1"},
        {"endRelaySession", "DELETE", "/v1/relay/sessions/rs-1", noBody,
         [](T& t, C& c) { return t.ran(c.endRelaySession("rs-1")); }, "done"},
        {"fetchTeam", "GET", "/v1/team", noBody, [](T& t, C& c) { return *t.run(c.fetchTeam()).organizationId; },
         "org-1"},
        {"inviteMember", "POST", "/v1/team/invites", fixed({{"email", "mate@example.org"}}),
         [](T& t, C& c) { return t.run(c.inviteMember("mate@example.org")).email; }, "mate@example.org"},
        {"revokeInvite", "DELETE", "/v1/team/invites/inv%201", noBody,
         [](T& t, C& c) { return t.ran(c.revokeInvite("inv 1")); }, "done"},
        {"acceptInvite", "POST", "/v1/team/invites/inv-1/accept", fixed(Json::object()),
         [](T& t, C& c) { return t.ran(c.acceptInvite("inv-1")); }, "done"},
        {"removeMember", "DELETE", "/v1/team/members/u-2", noBody,
         [](T& t, C& c) { return t.ran(c.removeMember("u-2")); }, "done"},
        {"setIsolation", "POST", "/v1/devices/d-1/isolation", fixed({{"enabled", true}}),
         [](T& t, C& c) {
             const auto response = t.run(c.setIsolation("d-1", true));
             return response.device.id + (response.grant.enabled ? " on" : " off");
         },
         "d-1 on"},
        {"fetchPolicySigningKey", "GET", "/.well-known/jwks.json", noBody,
         [](T& t, C& c) { return t.run(c.fetchPolicySigningKey()); }, "policy-key-x"},
        {"fetchReleases", "GET", "/v1/releases/mac-ambervale?limit=100", noBody,
         [](T& t, C& c) { return std::to_string(t.run(c.fetchReleases(500)).size()); }, "2"},
        {"fetchReleases below one", "GET", "/v1/releases/mac-ambervale?limit=1", noBody,
         [](T& t, C& c) { return std::to_string(t.run(c.fetchReleases(0)).size()); }, "2"},
        {"latestRelease", "GET", "/v1/releases/mac-ambervale?limit=10", noBody,
         [](T& t, C& c) { return t.run(c.latestRelease())->version; }, "1.1"},
        {"fetchProxyProfile", "GET", "/v1/proxy-profile", noBody,
         [](T& t, C& c) { return t.run(c.fetchProxyProfile())->id; }, "pp-1"},
        {"reportProxyState", "PUT", "/v1/devices/d-1/proxy",
         fixed({{"system_proxy", "pac"}, {"user_scope", {{"git", true}, {"ide", false}, {"env", true}}},
                {"profile_id", nullptr}, {"applied_at", "2026-01-01T00:00:00Z"}, {"last_error", nullptr}}),
         [state](T& t, C& c) { return t.ran(c.reportProxyState("d-1", state)); }, "done"},
        {"assignProxyProfile", "PUT", "/v1/devices/d-1/proxy", fixed({{"profile_id", "pp-1"}}),
         [](T& t, C& c) { return *t.run(c.assignProxyProfile("d-1", "pp-1")).profileId; }, "pp-1"},
        {"submitBugReport", "POST", "/v1/bug-reports",
         fixed({{"message", "It broke"}, {"context", {{"screen", "main"}}}, {"screenshot_base64", "AQL/"},
                {"screenshot_mime", "image/png"}, {"surface", "host"}, {"app_version", "1.2"},
                {"os_version", "Debian 12"}}),
         [](T& t, C& c) {
             C::BugReport report{"It broke", {{"screen", "main"}}, {0x01, 0x02, 0xff}, "image/png", "host", "1.2",
                                 "Debian 12"};
             return t.run(c.submitBugReport(std::move(report))).id;
         },
         "bug-1"},
    };
}

TEST_F(VeltoCloudClientEndpointTests, EveryEndpointSendsItsRequestAndDecodesItsReply) {
    for (const EndpointCase& endpoint : endpointCases()) {
        SCOPED_TRACE(endpoint.name);
        signIn();
        const std::size_t before = standIn.requests().size();
        EXPECT_EQ(endpoint.call(*this, *client), endpoint.decoded);
        const Json log = standIn.requests();
        ASSERT_GT(log.size(), before);
        const Json& sent = log[before];
        EXPECT_EQ(sent["method"], endpoint.method);
        EXPECT_EQ(sent["path"], endpoint.path);
        const auto body = endpoint.body(*client);
        if (body) {
            EXPECT_EQ(parseJSON(sent["body"].get<std::string>()), *body);
        } else {
            EXPECT_EQ(sent["body"], "");
        }
        for (std::size_t i = before; i < log.size(); ++i) EXPECT_EQ(log[i]["problems"], Json::array()) << i;
    }
}

TEST_F(VeltoCloudClientEndpointTests, AppleSignInWithoutAnEmailSendsOnlyTheTokenAndSavesAPlaceholder) {
    run(client->signInWithApple("id-token", std::nullopt, std::nullopt));
    const Json sent = standIn.requestsTo("POST", "/v1/auth/oauth/apple");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(parseJSON(sent[0]["body"].get<std::string>()),
              (Json{{"identity_token", "id-token"}, {"machine_id", client->machineID()}}));
    EXPECT_EQ(client->lastEmail(), "apple-user");
    EXPECT_EQ(client->email(), "owner@example.org");  // the account read afterwards
}

TEST_F(VeltoCloudClientEndpointTests, ARefusedOrUnacknowledgedDeletionKeepsTheSession) {
    signIn();
    standIn.script("DELETE /v1/me", Json::array({{{"status", 403}, {"body", R"({"error":"mismatch"})"}},
                                                 {{"status", 200}, {"body", R"({"deleted":true})"}}}));
    EXPECT_EQ(failure(client->deleteAccount("other@example.org")).kind(), CloudAPIError::Kind::http);
    EXPECT_EQ(failure(client->deleteAccount("owner@example.org")).kind(), CloudAPIError::Kind::decoding);
    EXPECT_TRUE(client->isSignedIn());
    EXPECT_EQ(client->lastEmail(), "owner@example.org");
}

TEST_F(VeltoCloudClientEndpointTests, EmptyRepliesAreAcceptedOnlyWhereTheCallAllowsThem) {
    signIn();
    standIn.script("DELETE /v1/team/members/u-2", Json::array({{{"status", 200}}, {{"status", 404}}}));
    run(client->removeMember("u-2"));
    EXPECT_EQ(failure(client->removeMember("u-2")).status(), 404);
    standIn.script("POST /v1/team/invites/i/accept", Json::array({{{"status", 200}}}));
    EXPECT_EQ(failure(client->acceptInvite("i")).kind(), CloudAPIError::Kind::decoding);
}

TEST_F(VeltoCloudClientEndpointTests, TheAuthorisationPageDropsTheBasePathAndAddsIdpLast) {
    setBase(standIn.url() + "/api/");
    const std::string origin = standIn.url();
    EXPECT_EQ(client->authorizeURL("c id", "velto://cb?x=1", "s&t", "chal", "openid email"),
              origin + "/v1/oauth/authorize?response_type=code&client_id=c%20id&redirect_uri=velto%3A%2F%2Fcb%3Fx%3D1"
                       "&state=s%26t&code_challenge=chal&code_challenge_method=S256&scope=openid%20email");
    EXPECT_TRUE(client->authorizeURL("c", "r", "s", "h", "o", "apple").ends_with("&scope=o&idp=apple"));
    EXPECT_EQ(client->authorizeURL("c", "r", "s", "h", "o", ""), client->authorizeURL("c", "r", "s", "h", "o"));
}

TEST_F(VeltoCloudClientEndpointTests, RelayAddressesTakeTheBaseAuthorityAndTheStoredToken) {
    setBase(standIn.url("plain") + "/api");
    const std::string authority = "127.0.0.1:" + std::to_string(standIn.port("plain"));
    EXPECT_EQ(client->relayClientURL(), "ws://" + authority + "/v1/relay/client");
    try {
        client->relayTunnelURL("d", "m");
        ADD_FAILURE() << "a tunnel address without a session";
    } catch (const CloudAPIError& error) {
        EXPECT_EQ(error.kind(), CloudAPIError::Kind::notSignedIn);
    }
    const Json tokens = signIn();
    EXPECT_EQ(client->relayTunnelURL("d/1", "m 1"), "ws://" + authority + "/v1/relay/ws?access_token=" +
                                                        tokens["access_token"].get<std::string>() +
                                                        "&device_id=d%2F1&machine_id=m%201");
    setBase(standIn.url());
    EXPECT_TRUE(client->relayClientURL().starts_with("wss://"));
}

}  // namespace
}  // namespace velto::test
