#include "MacAmbervaleKit/isolation/TeamIsolationController.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <vector>

#include "protocol/isolation/CompactToken.hpp"
#include "protocol/isolation/IsolationPolicyVerifier.hpp"
#include "protocol/wire/Error.hpp"
#include "support/LogCapture.hpp"
#include "support/ReadOnlyFolder.hpp"
#include "support/ScratchDir.hpp"
#include "support/TokenSigners.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr double kNow = 1'700'000'000;
const std::string kDevice = "device-1";
const std::string kAlice = "11111111-2222-3333-4444-555555555555";
const std::string kBob = "99999999-8888-7777-6666-555555555555";

class TeamIsolationControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedHome_ = ::getenv("HOME") ? std::optional<std::string>(::getenv("HOME")) : std::nullopt;
        ::setenv("HOME", (scratch.path() / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (scratch.path() / "data").c_str(), 1);
        fs::create_directories(scratch.path() / "home");
        log = std::make_unique<test::LogCapture>();
        signers = std::make_unique<test::TokenSigners>(scratch.path() / "signer");
    }
    void TearDown() override {
        if (savedHome_) ::setenv("HOME", savedHome_->c_str(), 1);
    }

    std::string policy(std::int64_t epoch, bool isolation = true, const std::string& org = "org-1") {
        return signers->signWithOpenSSL(Json{{"aud", "velto-isolation-policy"},
                                              {"iss", "velto-cloud"},
                                              {"did", kDevice},
                                              {"iso", isolation},
                                              {"n", epoch},
                                              {"org", org},
                                              {"th", IsolationPolicyVerifier::thumbprint(kDevice, isolation, epoch, org)}});
    }
    std::string ticket(const std::string& subject, double expiresIn = 600) {
        return signers->signWithOpenSSL(Json{{"aud", "velto-capability"},
                                              {"exp", kNow + expiresIn},
                                              {"did", kDevice},
                                              {"sub", subject},
                                              {"iso", true},
                                              {"orole", "admin"}});
    }
    bool arm(TeamIsolationController& controller, std::int64_t epoch = 1) {
        return controller.applyIsolationPolicy(policy(epoch), signers->keyX(), kDevice);
    }

    // Alice's ticket remembered, then the file cut short: answers what is
    // left of it.
    std::string damagedTicketsFile() {
        if (!arm(controller)) return {};
        controller.admitTicket(ticket(kAlice));
        const std::string whole = test::readFile(ticketsFile());
        const std::string half = whole.substr(0, whole.size() / 2);
        test::writeFile(ticketsFile(), half);
        return half;
    }

    fs::path appFolder() const { return scratch.path() / "data" / "VeltoMacAmbervale"; }
    fs::path ticketsFile() const { return appFolder() / "isolation-tickets.json"; }
    fs::path tenantRoot(const std::string& id) const { return appFolder() / "Tenants" / id; }
    fs::path teamShared() const { return appFolder() / "TeamShared" / "org-1"; }

    test::ScratchDir scratch;
    std::unique_ptr<test::LogCapture> log;
    std::unique_ptr<test::TokenSigners> signers;
    ManualClock clock{CompactToken::dateFromSecondsSince1970(kNow)};
    TeamIsolationController controller{clock};

private:
    std::optional<std::string> savedHome_;
};

TEST_F(TeamIsolationControllerTest, AnOlderPolicyIsAReplayUntilDisarmForgetsTheEpoch) {
    EXPECT_TRUE(arm(controller, 5));
    EXPECT_TRUE(controller.isArmed());
    EXPECT_TRUE(arm(controller, 5)) << "the same epoch again is accepted";
    EXPECT_FALSE(arm(controller, 4));
    EXPECT_TRUE(controller.isArmed());
    EXPECT_TRUE(log->contains("isolation policy replay rejected n=4 last=5"));
    EXPECT_TRUE(log->contains("isolation policy armed device=device-1 n=5 org=org-1"));

    controller.disarm();
    EXPECT_FALSE(controller.isArmed());
    EXPECT_THROW(controller.admitTicket(ticket(kAlice)), CapabilityTicketVerifier::VerifyError);
    EXPECT_TRUE(arm(controller, 0));
}

TEST_F(TeamIsolationControllerTest, APolicyThatDoesNotVerifyChangesNothing) {
    ASSERT_TRUE(arm(controller, 3));
    test::TokenSigners stranger(scratch.path() / "stranger");
    EXPECT_FALSE(controller.applyIsolationPolicy(stranger.signWithOpenSSL(Json{{"aud", "velto-isolation-policy"}}),
                                                 signers->keyX(), kDevice));
    EXPECT_TRUE(controller.isArmed());
    EXPECT_TRUE(log->contains("isolation policy verify failed: isolation_policy_invalid"));
}

TEST_F(TeamIsolationControllerTest, AdmittedTicketsAreRememberedPrivatelyAndRestoredByTheNextProcess) {
    ASSERT_TRUE(arm(controller));
    EXPECT_EQ(controller.admitTicket(ticket(kAlice)).subject, kAlice);
    controller.admitTicket(ticket(kBob));
    struct stat info {};
    ASSERT_EQ(::stat(ticketsFile().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(log->contains("ticket_ok sub=11111111 iso=true role=admin"));

    TeamIsolationController restarted{clock};
    EXPECT_FALSE(restarted.sessionClaims(kAlice));
    ASSERT_TRUE(arm(restarted));
    EXPECT_TRUE(restarted.sessionClaims(kAlice));
    EXPECT_TRUE(restarted.sessionClaims(kBob));
    EXPECT_TRUE(log->contains("isolation tickets restored n=2"));
    ASSERT_EQ(::stat(ticketsFile().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Switched off by the cloud: sessions and the file go, the epoch stays.
    EXPECT_TRUE(restarted.applyIsolationPolicy(policy(2, false), signers->keyX(), kDevice));
    EXPECT_FALSE(restarted.isArmed());
    EXPECT_FALSE(restarted.sessionClaims(kAlice));
    EXPECT_FALSE(fs::exists(ticketsFile()));
    EXPECT_FALSE(arm(restarted, 1));
}

// A tickets file cut short is the teammates' only copy of their tickets: it
// is kept aside and named before a new file takes its name.
TEST_F(TeamIsolationControllerTest, ADamagedTicketsFileIsKeptAsideAndNamedBeforeANewOneIsWritten) {
    const std::string half = damagedTicketsFile();
    ASSERT_FALSE(half.empty());

    TeamIsolationController restarted{clock};
    ASSERT_TRUE(arm(restarted));
    EXPECT_FALSE(restarted.sessionClaims(kAlice));
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(appFolder())) {
        if (entry.path().filename().string().rfind("isolation-tickets.json.corrupt-", 0) == 0) {
            kept.push_back(entry.path());
        }
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(test::readFile(kept[0]), half);
    EXPECT_TRUE(log->contains("isolation tickets file " + ticketsFile().string() + " is unusable ("));
    EXPECT_TRUE(log->contains("; kept as " + kept[0].filename().string()));

    // The next ticket makes a new file beside the kept one.
    restarted.admitTicket(ticket(kBob));
    EXPECT_NE(test::readFile(ticketsFile()).find(kBob), std::string::npos);
    EXPECT_EQ(test::readFile(kept[0]), half);
}

// A damaged tickets file that cannot be moved aside stays as it is: the
// restart does not write over the teammates' only copy, and the log names
// why it stayed.
TEST_F(TeamIsolationControllerTest, ADamagedTicketsFileThatCannotBeMovedIsNeverWrittenOver) {
    const std::string half = damagedTicketsFile();
    ASSERT_FALSE(half.empty());

    int refused = 0;
    const std::string why = test::whileReadOnly(appFolder(), [&](int refusal) {
        refused = refusal;
        TeamIsolationController restarted{clock};
        ASSERT_TRUE(arm(restarted));
        EXPECT_FALSE(restarted.sessionClaims(kAlice));
    });
    if (!why.empty()) GTEST_SKIP() << "no read-only folder here: " << why;
    EXPECT_EQ(test::readFile(ticketsFile()), half);
    for (const auto& entry : fs::directory_iterator(appFolder())) {
        EXPECT_EQ(entry.path().filename().string().find(".corrupt-"), std::string::npos) << entry.path();
    }
    EXPECT_TRUE(log->contains("isolation tickets file " + ticketsFile().string() + " is unusable ("));
    EXPECT_TRUE(log->contains(") and could not be kept aside (" + std::string(std::strerror(refused)) + ")"));
}

TEST_F(TeamIsolationControllerTest, ASubjectThatIsNoPlainFolderNameIsRefused) {
    ASSERT_TRUE(arm(controller));
    for (const std::string subject : {"../x", "..", "a/b", ""}) {
        SCOPED_TRACE(subject);
        try {
            controller.admitTicket(ticket(subject));
            ADD_FAILURE() << "admitted";
        } catch (const CapabilityTicketVerifier::VerifyError& error) {
            EXPECT_EQ(error.kind(), CapabilityTicketVerifier::VerifyError::Case::malformed);
            EXPECT_STREQ(error.what(), "ticket_invalid");
        }
    }
    EXPECT_FALSE(fs::exists(appFolder() / "x"));
    EXPECT_FALSE(fs::exists(ticketsFile()));
}

TEST_F(TeamIsolationControllerTest, ClaimsServeUntilThirtySecondsPastTheirExpiry) {
    ASSERT_TRUE(arm(controller));
    controller.admitTicket(ticket(kAlice, 10));
    const std::string user = "u_" + kAlice;
    clock.advance(39s);  // 29 s past expiry
    EXPECT_EQ(controller.tenantProjectsRoot(user, "/owner/Projects"), tenantRoot(kAlice) / "Projects");
    clock.advance(2s);  // 31 s past expiry
    try {
        controller.tenantProjectsRoot(user, "/owner/Projects");
        ADD_FAILURE() << "expired claims still served";
    } catch (const Error& error) {
        EXPECT_EQ(error.domain(), "TeamIsolation");
        EXPECT_EQ(error.code(), 401);
        EXPECT_STREQ(error.what(), "ticket required before files/shell");
    }
    EXPECT_THROW(controller.tenantProjectsRoot(std::string("velto"), "/owner/Projects"), Error);
    controller.disarm();
    EXPECT_EQ(controller.tenantProjectsRoot(std::string("velto"), "/owner/Projects"), "/owner/Projects");
}

TEST_F(TeamIsolationControllerTest, ATeammatesRootsAreItsProjectsItsTmpAndTheTeamsSharedFolder) {
    ASSERT_TRUE(arm(controller));
    controller.admitTicket(ticket(kAlice));
    const auto roots = controller.allowedRoots("u_" + kAlice, "/owner/Projects");
    EXPECT_EQ(roots, (std::vector<fs::path>{tenantRoot(kAlice) / "Projects", tenantRoot(kAlice) / "tmp", teamShared()}));
    EXPECT_EQ(fs::read_symlink(tenantRoot(kAlice) / "Projects" / "Shared"), teamShared());
    for (const char* folder : {"tmp", "Library/Developer/CoreSimulator", "Signing", "bin"}) {
        EXPECT_TRUE(fs::is_directory(tenantRoot(kAlice) / folder)) << folder;
    }
}

TEST_F(TeamIsolationControllerTest, ALinkToNowhereIsRepairedButRealDataInTheWayIsLeftAndFails) {
    ASSERT_TRUE(arm(controller));
    fs::create_directories(tenantRoot(kAlice) / "Projects");
    fs::create_symlink(scratch.path() / "gone", tenantRoot(kAlice) / "Projects" / "Shared");
    controller.admitTicket(ticket(kAlice));
    EXPECT_EQ(fs::read_symlink(tenantRoot(kAlice) / "Projects" / "Shared"), teamShared());

    const fs::path inTheWay = tenantRoot(kBob) / "Projects" / "Shared";
    fs::create_directories(inTheWay);
    std::ofstream(inTheWay / "notes.txt") << "keep me";
    EXPECT_THROW(controller.admitTicket(ticket(kBob)), Error);
    EXPECT_TRUE(fs::exists(inTheWay / "notes.txt"));
    EXPECT_TRUE(controller.sessionClaims(kBob)) << "the claims stay recorded";
}

// The teammate writes in its tree; a link it planted where the host makes a
// folder (Library/Developer, Projects) is reported and not followed, and
// nothing is made where it points.
TEST_F(TeamIsolationControllerTest, ALinkPlantedInTheTenantTreeIsReportedAndNotFollowed) {
    ASSERT_TRUE(arm(controller));
    controller.admitTicket(ticket(kAlice));
    for (const std::string planted : {"Library/Developer", "Projects"}) {
        const fs::path outside = scratch.path() / "root-only" / planted;
        fs::create_directories(outside);
        const fs::path link = tenantRoot(kAlice) / planted;
        fs::rename(link, scratch.path() / "moved-aside");
        fs::create_directory_symlink(outside, link);
        try {
            controller.ensureTenantRoot(kAlice);
            ADD_FAILURE() << planted << ": a planted link was followed";
        } catch (const Error& error) {
            EXPECT_EQ(error.message(), link.string() + " is a link, which the host does not follow; remove it");
        }
        EXPECT_TRUE(fs::is_empty(outside)) << planted << ": the host made something where the link points";
        EXPECT_TRUE(fs::is_symlink(link)) << "the link is left for its owner to remove";
        EXPECT_NE(log->text().find("tenant folder refused: " + link.string() + " is a link"), std::string::npos)
            << log->text();
        fs::remove(link);
        fs::remove_all(scratch.path() / "moved-aside");
    }
    // Removed, the tree is made again as it was.
    EXPECT_NO_THROW(controller.ensureTenantRoot(kAlice));
    EXPECT_TRUE(fs::is_directory(tenantRoot(kAlice) / "Library/Developer/CoreSimulator"));
}

TEST_F(TeamIsolationControllerTest, ATeammatesEnvironmentLivesBehindItsHomeLinkWithoutTheOwnersAgents) {
    ASSERT_TRUE(arm(controller));
    ::setenv("SSH_AUTH_SOCK", "/run/owner/agent", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/owner/bus", 1);
    ::setenv("GNOME_KEYRING_CONTROL", "/run/owner/keyring", 1);
    const fs::path link = scratch.path() / "home" / ".velto" / "t" / "11111111222233334444555555555555";
    fs::create_directories(link.parent_path());
    fs::create_symlink(scratch.path() / "elsewhere", link);  // a stale link is replaced

    auto environment = controller.sessionEnvironment(kAlice);
    ::unsetenv("SSH_AUTH_SOCK");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("GNOME_KEYRING_CONTROL");
    EXPECT_EQ(environment.at("HOME"), link.string());
    EXPECT_EQ(environment.at("CFFIXED_USER_HOME"), link.string());
    EXPECT_EQ(environment.at("VELTO_PROJECTS_ROOT"), (link / "Projects").string());
    EXPECT_EQ(environment.at("VELTO_TENANT_ID"), kAlice);
    EXPECT_EQ(fs::read_symlink(link), tenantRoot(kAlice));
    for (const char* name : {"SSH_AUTH_SOCK", "DBUS_SESSION_BUS_ADDRESS", "GNOME_KEYRING_CONTROL"}) {
        EXPECT_FALSE(environment.count(name)) << name;
    }
    // Nothing of the host's own environment: only the teammate's four values.
    EXPECT_EQ(environment.size(), 4U);
}

TEST(TeamIsolationControllerNames, FolderNamesKeepOnlyLettersAndNumbers) {
    const std::vector<std::pair<std::string, std::string>> organizations{
        {"  acme co/dev  ", "acme-co-dev"}, {"a_b-c", "a_b-c"}, {"Équipe", "Équipe"},
        {"../..", "-----"},                  {"  ", "org"},      {"", "org"},
    };
    for (const auto& [id, name] : organizations) {
        EXPECT_EQ(TeamIsolationController::organizationFolderName(id), name) << id;
    }
    const std::vector<std::pair<std::string, std::string>> tenants{
        {kAlice, "11111111222233334444555555555555"},
        {"../--", "tenant"},
        {" Zoë ", "Zoë"},
        {std::string(40, 'a'), std::string(32, 'a')},
    };
    for (const auto& [id, name] : tenants) {
        EXPECT_EQ(TeamIsolationController::shortTenantName(id), name) << id;
    }
}

}  // namespace
}  // namespace velto
