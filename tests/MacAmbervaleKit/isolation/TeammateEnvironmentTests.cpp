#include "MacAmbervaleKit/isolation/TeammateEnvironment.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "platform/AppFolders.hpp"
#include "protocol/wire/Error.hpp"
#include "tests/support/FakeTeamIsolation.hpp"
#include "tests/support/ScratchDir.hpp"

namespace velto::test {
namespace {

namespace fs = std::filesystem;
using Environment = TeammateEnvironment::Environment;

const std::string kMate = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

class TeammateEnvironmentTests : public ::testing::Test {
protected:
    TeammateEnvironmentTests() : isolation_(dir_.path() / "Tenants") { isolation_.setArmed(true); }

    fs::path tenant() const { return dir_.path() / "Tenants" / kMate; }

    ScratchDir dir_;
    FakeTeamIsolation isolation_;
};

// What of the host's and the client's environment a teammate's process keeps,
// and what the host decides for it: one table over one build.
TEST_F(TeammateEnvironmentTests, KeepsTheLocaleAndTheClientsOwnValuesAndNothingOfTheHostsSession) {
    const std::string home = AppFolders::homeFolder().string();
    const Environment host{
        {"VELTO_DEPLOY_SECRET", "s3cr3t"},
        {"VELTO_PAIRING_PIN", "482913"},
        {"XAUTHORITY", home + "/.Xauthority"},
        {"DISPLAY", ":0"},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/0/bus"},
        {"SSH_AUTH_SOCK", "/run/user/0/ssh-agent"},
        {"XDG_RUNTIME_DIR", "/run/user/0"},
        {"AWS_SECRET_ACCESS_KEY", "aws"},
        {"LD_PRELOAD", "/usr/lib/owner-only.so"},
        {"HOME", home},
        {"USER", "root"},
        {"LANG", "de_DE.UTF-8"},
        {"LC_TIME", "en_GB.UTF-8"},
        {"TERM", "xterm-kitty"},
        {"TZ", "Europe/Berlin"},
        {"SHELL", "/bin/bash"},
        {"PATH", home + "/.cargo/bin:/usr/local/sbin:/usr/bin:/bin"},
    };
    const Environment client{
        {"VELTO_SESSION_TICKET", "ticket-text"},
        {"VELTO_CLIENT", "velto-ios"},
        {"PROJECT_FLAVOUR", "debug"},
        {"LC_ALL", "C.UTF-8"},
        {"HOME", "/elsewhere"},
        {"USER", "someone"},
        {"VELTO_TENANT_ID", "another-teammate"},
        {"DISPLAY", ":7"},
        {"SSH_AUTH_SOCK", "/tmp/agent"},
    };
    const Environment built = TeammateEnvironment::build(isolation_, kMate, host, client);

    struct Case {
        std::string name;
        std::optional<std::string> value;  // none: absent
    };
    const std::vector<Case> cases{
        // The host's session, secrets and loader settings stay out.
        {"VELTO_DEPLOY_SECRET", std::nullopt},
        {"VELTO_PAIRING_PIN", std::nullopt},
        {"XAUTHORITY", std::nullopt},
        {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
        {"XDG_RUNTIME_DIR", std::nullopt},
        {"AWS_SECRET_ACCESS_KEY", std::nullopt},
        {"LD_PRELOAD", std::nullopt},
        // Neither the host nor the client hands a teammate the owner's display or agent.
        {"DISPLAY", std::nullopt},
        {"SSH_AUTH_SOCK", std::nullopt},
        // The host's locale, terminal, zone and shell pass.
        {"LANG", "de_DE.UTF-8"},
        {"LC_TIME", "en_GB.UTF-8"},
        {"TERM", "xterm-kitty"},
        {"TZ", "Europe/Berlin"},
        {"SHELL", "/bin/bash"},
        // The client's own values pass, its ticket included.
        {"VELTO_SESSION_TICKET", "ticket-text"},
        {"VELTO_CLIENT", "velto-ios"},
        {"PROJECT_FLAVOUR", "debug"},
        {"LC_ALL", "C.UTF-8"},
        // Who the teammate is, the host decides.
        {"HOME", tenant().string()},
        {"USER", "u_" + kMate},
        {"LOGNAME", "u_" + kMate},
        {"VELTO_TENANT_ID", kMate},
        {"VELTO_PROJECTS_ROOT", (tenant() / "Projects").string()},
        {"VELTO_SIGNING_KEYCHAIN", (tenant() / "signing.keychain").string()},
        // The tenant's tool folders first, then the host's PATH without the owner's home.
        {"PATH", (tenant() / "signing-bin").string() + ":" + (tenant() / "bin").string() +
                     ":/opt/homebrew/bin:/usr/local/bin:/usr/local/sbin:/usr/bin:/bin"},
    };
    for (const auto& c : cases) {
        const auto found = built.find(c.name);
        if (!c.value) {
            EXPECT_EQ(found, built.end()) << c.name << "=" << found->second;
        } else {
            ASSERT_NE(found, built.end()) << c.name;
            EXPECT_EQ(found->second, *c.value) << c.name;
        }
    }
    // Nothing else: every name is one of the table's, or USER's twin.
    for (const auto& [name, value] : built) {
        const bool listed = std::any_of(cases.begin(), cases.end(), [&](const Case& c) { return c.name == name; });
        EXPECT_TRUE(listed) << "unexpected " << name << "=" << value;
    }
}

TEST_F(TeammateEnvironmentTests, AClientsPathIsTheBaseOfTheTeammatesPath) {
    const Environment built =
        TeammateEnvironment::build(isolation_, kMate, {{"PATH", "/usr/bin"}}, {{"PATH", "/opt/tools/bin"}});
    EXPECT_TRUE(built.at("PATH").ends_with(":/opt/tools/bin")) << built.at("PATH");
    EXPECT_EQ(built.at("PATH").find(":/usr/bin"), std::string::npos) << built.at("PATH");
}

TEST_F(TeammateEnvironmentTests, WithoutTheTeammatesFoldersNothingIsBuilt) {
    isolation_.setEnvironmentFails(true);
    EXPECT_THROW(TeammateEnvironment::build(isolation_, kMate, {{"LANG", "C"}}, {}), Error);
}

TEST(TeammateEnvironmentNamesTests, HostAndClientRules) {
    struct Case {
        std::string name;
        bool fromHost;
        bool fromClient;
    };
    const std::vector<Case> cases{
        {"LANG", true, true},          {"LANGUAGE", true, true},         {"LC_CTYPE", true, true},
        {"TERM", true, true},          {"TZ", true, true},               {"SHELL", true, true},
        {"PATH", false, true},         {"HOME", false, false},           {"USER", false, false},
        {"LOGNAME", false, false},     {"XAUTHORITY", false, false},     {"DISPLAY", false, false},
        {"XDG_RUNTIME_DIR", false, false}, {"SSH_AUTH_SOCK", false, false}, {"VELTO_TENANT_ID", false, false},
        {"SECRET_TOKEN", false, true}, {"LCX", false, true},             {"VELTO_SHELL_SESSION_ID", false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TeammateEnvironment::keepsHostVariable(c.name), c.fromHost) << c.name;
        EXPECT_EQ(TeammateEnvironment::keepsClientVariable(c.name), c.fromClient) << c.name;
    }
}

}  // namespace
}  // namespace velto::test
