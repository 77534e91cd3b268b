#include "MacAmbervaleKit/ssh/shell/ProcessShellDelegate.hpp"

#include <gtest/gtest.h>

#include "support/FakeTeamIsolation.hpp"
#include "support/LogCapture.hpp"
#include "MacAmbervaleKit/ssh/shell/ShellReaper.hpp"
#include "MacAmbervaleKit/ssh/shell/ShellTestHarness.hpp"
#include "native/PtyShellSpawner.hpp"
#include "platform/AppFolders.hpp"
#include "protocol/wire/Error.hpp"

namespace velto {
namespace {

using test::FakeShellChannel;
using test::receivedText;
using test::runUntil;
using Store = DurableShellSessionStore;

const std::string kShellTeammate = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
const std::string kTeamUser = "u_" + kShellTeammate;

// The channel environment of a teammate who presents its ticket.
std::map<std::string, std::string> withTicket(const std::string& ticket,
                                              std::map<std::string, std::string> environment = {}) {
    environment["VELTO_SESSION_TICKET"] = ticket;
    return environment;
}

class ProcessShellDelegateTest : public ::testing::Test {
protected:
    ProcessShellDelegate delegateWith(std::optional<std::string> program = "/bin/zsh") {
        return ProcessShellDelegate(projects.path(), isolation,
                                    {{"HOME", home.path()}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}},
                                    std::move(program), store);
    }

    test::LogCapture log;
    test::ShellHome home;
    test::TempDir projects;
    test::TempDir tenants;
    std::shared_ptr<test::FakeTeamIsolation> isolation = std::make_shared<test::FakeTeamIsolation>(tenants.path());
    Store store{SystemClock::shared()};
};

TEST_F(ProcessShellDelegateTest, ArmedIsolationRefusesBeforeAnyTerminalIsOpened) {
    isolation->setArmed(true);
    // Admitted on another channel: this one still has to present the ticket.
    isolation->admit(kShellTeammate);
    auto delegate = delegateWith();
    const auto watched = ShellReaper::shared().watchedCount();
    struct Case {
        std::optional<std::string> user;
        std::string message;
    };
    const std::vector<Case> cases = {
        {kTeamUser, "VELTO_SESSION_TICKET required"},
        {"velto", "ticket required: use Team SSH user u_<id>"},
        {std::nullopt, "ticket required: use Team SSH user u_<id>"},
    };
    for (const auto& item : cases) {
        try {
            delegate.startShell(ShellRequest{{}, item.user});
            ADD_FAILURE() << "a shell started for " << item.user.value_or("-");
        } catch (const Error& error) {
            EXPECT_EQ(error.domain(), "TeamIsolation");
            EXPECT_EQ(error.message(), item.message);
        }
    }
    EXPECT_EQ(ShellReaper::shared().watchedCount(), watched);
    EXPECT_FALSE(log.contains("shell start"));
}

TEST_F(ProcessShellDelegateTest, AdmittedTeammateWorksInTheirWorkspaceWithoutTheOwnersHomeOnThePath) {
    isolation->setArmed(true);
    isolation->addTicket("ticket-teammate", {kShellTeammate, std::nullopt});
    // Without a start-up file zsh greets a user other than root with its
    // new-user menu, as a teammate of a root host is.
    test::writeFile(isolation->ensureTenantRoot(kShellTeammate) / ".zshrc", "");
    auto delegate = delegateWith();
    const std::string ownerHome = AppFolders::homeFolder().string();
    FakeShellChannel channel;
    ProcessShellSession session(
        delegate.startShell(ShellRequest{withTicket("ticket-teammate", {{"PATH", ownerHome + "/bin:/usr/bin"}}),
                                         kTeamUser}),
        channel, store);
    // A login shell (started under "-zsh" in the sandbox) that SHELL names.
    channel.send(session,
                 "print -r -- \"T|$PWD|$HOME|$VELTO_TENANT_ID|$VELTO_SIGNING_KEYCHAIN|$PATH|$((8*8))|$SHELL|"
                 "$options[login]\"\r");
    const std::string tenant = (tenants.path() / kShellTeammate).string();
    const std::string expected = "T|" + isolation->projectsOf(kShellTeammate).string() + "|" + tenant + "|" + kShellTeammate +
                                 "|" + tenant + "/signing.keychain|" + tenant + "/signing-bin:" + tenant +
                                 "/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin|64|/bin/zsh|on";
    EXPECT_TRUE(receivedText(session, channel, expected)) << channel.received;
}

TEST_F(ProcessShellDelegateTest, TeammatesNamingTheSameIDNeverGetEachOthersShell) {
    const std::string other = "1a2b3c4d-5e6f-4a0b-9c8d-7e6f5a4b3c2d";
    isolation->setArmed(true);
    for (const auto& id : {kShellTeammate, other}) {
        isolation->addTicket("ticket-" + id, {id, std::nullopt});
        test::writeFile(isolation->ensureTenantRoot(id) / ".zshrc", "");
    }
    auto delegate = delegateWith();
    const auto named = withTicket("ticket-" + kShellTeammate, {{"VELTO_SHELL_SESSION_ID", "main"}});
    const auto otherNamed = withTicket("ticket-" + other, {{"VELTO_SHELL_SESSION_ID", "main"}});

    auto first = delegate.startShell(ShellRequest{named, kTeamUser});
    const pid_t ownersShell = first.shell->childPID;
    {
        FakeShellChannel channel;
        ProcessShellSession session(std::move(first), channel, store);
        session.channelGone();
    }
    auto intruder = delegate.startShell(ShellRequest{otherNamed, "u_" + other});
    EXPECT_FALSE(intruder.reattached);
    EXPECT_NE(intruder.shell->childPID, ownersShell);
    {
        FakeShellChannel channel;
        ProcessShellSession session(std::move(intruder), channel, store);
        session.channelGone();  // parks the second teammate's own "main"
    }
    auto again = delegate.startShell(ShellRequest{named, kTeamUser});
    EXPECT_TRUE(again.reattached);
    EXPECT_EQ(again.shell->childPID, ownersShell) << "the owner's shell was neither taken nor ended";
    FakeShellChannel channel;
    ProcessShellSession session(std::move(again), channel, store);
    channel.send(session, "print -r -- \"O|$PWD|$((5*5))\"\r");
    EXPECT_TRUE(receivedText(session, channel, "O|" + isolation->projectsOf(kShellTeammate).string() + "|25"))
        << channel.received;
}

TEST_F(ProcessShellDelegateTest, ShellProgramThatCannotRunEndsTheChannelWith127) {
    auto delegate = delegateWith("/nonexistent/velto-zsh");
    FakeShellChannel channel;
    ProcessShellSession session(delegate.startShell(ShellRequest{{}, "velto"}), channel, store);
    ASSERT_TRUE(runUntil(session, [&] { return session.ended(); }));
    EXPECT_EQ(channel.finished, ChildExit::exited(127));
    EXPECT_TRUE(Store::parseMarker(channel.received)) << "the marker still came first";
}

TEST(ProcessShellDelegateForceNew, OnlyOneTrueOrYesInAnyCaseAndBlanksCount) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"1", true},      {"true", true}, {"TRUE", true}, {" yes \n", true}, {"YES", true},
        {"no", false},    {"0", false},   {"", false},    {"y", false},      {"yes please", false},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(ProcessShellDelegate::isForceNew(value), expected) << "'" << value << "'";
    }
}

}  // namespace
}  // namespace velto
