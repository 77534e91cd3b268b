#include "MacAmbervaleKit/runtime/AmbervaleRuntime.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "protocol/cloud/CloudCredentialKeys.hpp"
#include "support/RuntimeTestFixture.hpp"
#include "protocol/cloud/VeltoCloudClient.hpp"

namespace velto::test {
namespace {

using Awaitable = boost::asio::awaitable<void>;

bool isSixDigits(const std::string& pin) { return std::regex_match(pin, std::regex("[0-9]{6}")); }

class AmbervaleRuntimeTests : public RuntimeTest {};

// --- construction --------------------------------------------------------------

TEST_F(AmbervaleRuntimeTests, FirstLaunchPublishesTheDefaultsAndMakesTheProjectsFolder) {
    make();
    onActor([&](AmbervaleRuntime& r) {
        EXPECT_FALSE(r.isRunning.value());
        EXPECT_EQ(r.statusText.value(), "Stopped");
        EXPECT_EQ(std::vector<int>({r.sshPort.value(), r.agentPort.value(), r.mediaPort.value(),
                                    r.mediaHTTPPort.value(), r.inputPort.value()}),
                  std::vector<int>({2222, 27821, 27822, 27823, 27824}));
        EXPECT_EQ(r.projectsRootPath.value(), (home / "Projects").string());
        EXPECT_FALSE(r.useFixedPIN.value());
        EXPECT_FALSE(r.autoStartAccepting.value());
        EXPECT_TRUE(r.cloudRelayEnabled.value());
        EXPECT_EQ(r.cloudBaseURL.value(), "https://api.velto.dev");
        EXPECT_EQ(r.mediaHTTPOrigins.value(), "https://app.velto.dev, https://ide.velto.dev");
        EXPECT_FALSE(r.lastError.value().has_value());
        EXPECT_FALSE(r.recoveredFromCrash());
        EXPECT_EQ(r.openAtLoginDetail.value(), "Off.");
        ASSERT_EQ(r.directAddresses.value().size(), 1u);
        EXPECT_EQ(r.directAddresses.value()[0].host, "192.168.1.20");
        EXPECT_EQ(r.proxyHelperStatus.value().level, ProxyHelperApprovalStatus::Level::unknown);
        EXPECT_TRUE(isSixDigits(r.pairingPIN.value())) << r.pairingPIN.value();
    });
    EXPECT_TRUE(std::filesystem::is_directory(home / "Projects"));
    // The servers are made with the same PIN and root, and the agent server
    // reports its clients into the runtime's presence store.
    EXPECT_EQ(ssh->password, onActor([](AmbervaleRuntime& r) { return r.pairingPIN.value(); }));
    EXPECT_EQ(ssh->port, 2222);
    EXPECT_EQ(agent->root, home / "Projects");
    EXPECT_EQ(agent->presence, &runtime->clients());
    EXPECT_EQ(TeamIsolationController::shared().sharedRootPath(), home / "Projects");
    // A random PIN is not stored while the fixed PIN is off.
    EXPECT_FALSE(defaults->has("pairingPIN"));
    EXPECT_EQ(defaults->string("cloudBaseURL"), "https://api.velto.dev");
    EXPECT_NE(log().find("launch root=" + (home / "Projects").string() +
                         " fixedPIN=false ax=true openAtLogin=false autoStart=false"),
              std::string::npos);
}

struct PINCase {
    std::string name;
    Json stored;  // "pairingPIN"; null for none
    std::optional<std::string> expected;  // none: a new random PIN
};
void PrintTo(const PINCase& c, std::ostream* out) { *out << c.name; }

class AmbervaleRuntimeFixedPINTests : public RuntimeTest, public ::testing::WithParamInterface<PINCase> {};

TEST_P(AmbervaleRuntimeFixedPINTests, ChoosesTheStoredPINOrStoresANewOne) {
    defaults->setBool("useFixedPIN", true);
    if (!GetParam().stored.is_null()) defaults->setValue("pairingPIN", GetParam().stored);
    make();
    const std::string pin = onActor([](AmbervaleRuntime& r) { return r.pairingPIN.value(); });
    if (GetParam().expected) {
        EXPECT_EQ(pin, *GetParam().expected);
    } else {
        EXPECT_TRUE(isSixDigits(pin)) << pin;
    }
    // Whatever was chosen is the fixed PIN from now on, and the SSH server has it.
    EXPECT_EQ(defaults->string("pairingPIN"), pin);
    EXPECT_EQ(defaults->boolean("useFixedPIN"), true);
    EXPECT_EQ(ssh->password, pin);
    const bool replaced = log().find("stored fixed PIN is missing or not 4–8 digits") != std::string::npos;
    EXPECT_EQ(replaced, !GetParam().expected.has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AmbervaleRuntimeFixedPINTests,
    ::testing::Values(PINCase{"four_digits_with_a_blank", "12 34", "1234"},
                      PINCase{"eight_digits_with_separators", "1234-5678", "12345678"},
                      PINCase{"three_digits", "123", std::nullopt},
                      PINCase{"nine_digits", "123456789", std::nullopt},
                      PINCase{"missing", nullptr, std::nullopt},
                      PINCase{"not_a_text", 1234, std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST_F(AmbervaleRuntimeTests, SettingsOfTheWrongTypeReadAsAbsent) {
    defaults->setValue("useFixedPIN", "yes");
    defaults->setValue("autoStartAccepting", 1);
    defaults->setValue("projectsRoot", 42);
    defaults->setValue("cloudRelayEnabled", "no");
    defaults->setValue("cloudBaseURL", Json::array());
    make();
    onActor([&](AmbervaleRuntime& r) {
        EXPECT_FALSE(r.useFixedPIN.value());
        EXPECT_FALSE(r.autoStartAccepting.value());
        EXPECT_EQ(r.projectsRootPath.value(), (home / "Projects").string());
        EXPECT_TRUE(r.cloudRelayEnabled.value());
        EXPECT_EQ(r.cloudBaseURL.value(), "https://api.velto.dev");
    });
    EXPECT_EQ(defaults->string("cloudBaseURL"), "https://api.velto.dev");
    const std::string all = log();
    for (const std::string line : {"setting useFixedPIN ignored: not a Boolean",
                                   "setting autoStartAccepting ignored: not a Boolean",
                                   "setting projectsRoot ignored: not a text",
                                   "setting cloudRelayEnabled ignored: not a Boolean",
                                   "setting cloudBaseURL ignored: not a text"}) {
        EXPECT_NE(all.find(line), std::string::npos) << line;
    }
}

TEST_F(AmbervaleRuntimeTests, AProjectsRootThatCannotBeMadeIsPublishedAnywayWithTheReasonInTheLog) {
    writeFile(dir / "plain-file", "x");
    const auto wanted = dir / "plain-file" / "Projects";
    defaults->setString("projectsRoot", wanted.string());
    make();
    EXPECT_EQ(onActor([](AmbervaleRuntime& r) { return r.projectsRootPath.value(); }), wanted.string());
    EXPECT_NE(log().find("projects folder not created path=" + wanted.string() + " error="), std::string::npos);
}

TEST_F(AmbervaleRuntimeTests, StoredCloudSettingsWinOverTheClientsOwnCopy) {
    struct Case {
        std::optional<std::string> stored;
        std::string published;
    };
    int refusals = 0;
    for (const Case& c : {Case{"  http://127.0.0.1:8080/ \n", "http://127.0.0.1:8080"},
                          Case{"https://Cloud.Example.org", "https://Cloud.Example.org"},
                          Case{"http://cloud.example.org", "https://api.velto.dev"},
                          Case{"not an address", "https://api.velto.dev"},
                          Case{std::nullopt, "https://api.velto.dev"}}) {
        defaults = std::make_shared<FakeUserDefaults>();
        if (c.stored) defaults->setString("cloudBaseURL", *c.stored);
        cloud->base = "https://stale.example.org";
        make();
        const std::string published = onActor([](AmbervaleRuntime& r) { return r.cloudBaseURL.value(); });
        EXPECT_EQ(published, c.published) << c.stored.value_or("(none)");
        // Both the client and the setting end up with the value that counts.
        EXPECT_EQ(VeltoCloudClient::normalizedBaseURL(cloud->base), c.published) << c.stored.value_or("(none)");
        if (c.stored && c.published == "https://api.velto.dev") ++refusals;
        EXPECT_EQ(count("setting cloudBaseURL refused"), refusals) << c.stored.value_or("(none)");
        if (c.published == "https://api.velto.dev") {
            EXPECT_EQ(defaults->string("cloudBaseURL"), c.published);
        }
        actor.call([&] { runtime.reset(); });
    }
}

TEST_F(AmbervaleRuntimeTests, AStoredRelayChoiceIsKept) {
    defaults->setBool("cloudRelayEnabled", false);
    make();
    EXPECT_FALSE(onActor([](AmbervaleRuntime& r) { return r.cloudRelayEnabled.value(); }));
}

TEST_F(AmbervaleRuntimeTests, ARecentCrashIsReportedAsTheLastError) {
    stampCrash(30);
    make();
    const auto error = onActor([](AmbervaleRuntime& r) { return r.lastError.value(); });
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find("recovered after crash"), std::string::npos) << *error;
    EXPECT_TRUE(runtime->recoveredFromCrash());
}

// --- the launch decision ------------------------------------------------------

struct LaunchCase {
    std::string name;
    std::optional<int> crashSecondsAgo;
    bool flag;
    bool autoStart;
    bool starts;
    std::string logLine;  // empty: neither line
};
void PrintTo(const LaunchCase& c, std::ostream* out) { *out << c.name; }

class AmbervaleRuntimeLaunchTests : public RuntimeTest, public ::testing::WithParamInterface<LaunchCase> {};

TEST_P(AmbervaleRuntimeLaunchTests, ResumesAfterARecentCrashOnlyWhenItWasAccepting) {
    const LaunchCase& c = GetParam();
    if (c.crashSecondsAgo) stampCrash(*c.crashSecondsAgo);
    if (c.flag) writeFile(AmbervaleCrashGuard::acceptingFlagURL(), "1");
    defaults->setBool("autoStartAccepting", c.autoStart);
    make();
    run([](AmbervaleRuntime& r) { return r.launch(); });
    EXPECT_EQ(onActor([](AmbervaleRuntime& r) { return r.isRunning.value(); }), c.starts);
    EXPECT_EQ(ssh->startTimes.size(), c.starts ? 1u : 0u);
    const std::string all = log();
    for (const std::string line : {"auto-recover accepting after crash", "auto-start accepting on launch"}) {
        EXPECT_EQ(all.find(line) != std::string::npos, line == c.logLine) << line;
    }
    if (c.starts) {
        EXPECT_FALSE(onActor([](AmbervaleRuntime& r) { return r.lastError.value(); }).has_value());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AmbervaleRuntimeLaunchTests,
    ::testing::Values(LaunchCase{"crash_30s_ago_while_accepting", 30, true, false, true, "auto-recover accepting after crash"},
                      LaunchCase{"crash_200s_ago_while_accepting", 200, true, false, false, ""},
                      LaunchCase{"crash_30s_ago_not_accepting", 30, false, false, false, ""},
                      LaunchCase{"flag_without_crash", std::nullopt, true, false, false, ""},
                      LaunchCase{"auto_start_after_crash_while_accepting", 30, true, true, true,
                                 "auto-recover accepting after crash"},
                      LaunchCase{"auto_start_without_crash", std::nullopt, false, true, true,
                                 "auto-start accepting on launch"},
                      LaunchCase{"nothing", std::nullopt, false, false, false, ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(AmbervaleRuntimeTests, TheLaunchLeavesAHostThatIsAlreadyRunningAlone) {
    defaults->setBool("autoStartAccepting", true);
    make();
    run([](AmbervaleRuntime& r) { return r.startAccepting(); });
    run([](AmbervaleRuntime& r) { return r.launch(); });
    EXPECT_EQ(ssh->startTimes.size(), 1u);
    EXPECT_EQ(log().find("auto-start accepting on launch"), std::string::npos);
}

TEST_F(AmbervaleRuntimeTests, TheLaunchTaskRunsOnItsOwnAfterConstruction) {
    stampCrash(10);
    writeFile(AmbervaleCrashGuard::acceptingFlagURL(), "1");
    auto env = environment();
    env.runLaunchTask = true;
    runtime = actor.call([&] { return AmbervaleRuntime::make(env); });
    EXPECT_TRUE(awaitValue(runtime->isRunning, [](bool on) { return on; }));
    EXPECT_NE(log().find("auto-recover accepting after crash"), std::string::npos);
}

// --- cloud at launch ----------------------------------------------------------

TEST_F(AmbervaleRuntimeTests, SignedOutWithTheRelayOnAsksForASignIn) {
    make();
    run([](AmbervaleRuntime& r) { return r.launch(); });
    onActor([](AmbervaleRuntime& r) {
        EXPECT_EQ(r.cloudStatus.value(), "Sign in on Account for cloud relay");
        EXPECT_EQ(r.cloudError.value(),
                  "Velto Cloud is signed out — Account tab → Sign in (needed for extension / iPad over Cloud).");
    });
    ASSERT_EQ(notifications->posted().size(), 1u);
    EXPECT_EQ(notifications->posted()[0].identifier, "cloud-needs-sign-in");
    EXPECT_NE(log().find("cloud launch signedIn=false email=- relay=true"), std::string::npos);
    EXPECT_NE(log().find("cloud needs sign-in (not signed in)"), std::string::npos);
}

TEST_F(AmbervaleRuntimeTests, SignedOutWithTheRelayOffAndNoLastEmailAsksNothing) {
    defaults->setBool("cloudRelayEnabled", false);
    make();
    run([](AmbervaleRuntime& r) { return r.launch(); });
    EXPECT_TRUE(notifications->posted().empty());
    EXPECT_EQ(onActor([](AmbervaleRuntime& r) { return r.cloudStatus.value(); }), "");
}

TEST_F(AmbervaleRuntimeTests, ALostSessionAtLaunchAsksForASignInAgain) {
    cloud->signedIn = true;
    cloud->accountEmail = "owner@example.org";
    cloud->meFailure = "token refresh failed";
    cloud->signOutOnFailure = true;
    make();
    run([](AmbervaleRuntime& r) { return r.launch(); });
    EXPECT_FALSE(onActor([](AmbervaleRuntime& r) { return r.cloudSignedIn.value(); }));
    EXPECT_NE(log().find("cloud session probe failed: token refresh failed"), std::string::npos);
    EXPECT_NE(log().find("cloud needs sign-in (session expired)"), std::string::npos);
    // The stored e-mail became the last e-mail at construction.
    EXPECT_EQ(tokens->cloudToken(CloudCredentialKeys::lastEmail), "owner@example.org");
}

TEST_F(AmbervaleRuntimeTests, ASignedInLaunchShowsTheAccountAndFetchesTheTeam) {
    cloud->signedIn = true;
    cloud->accountEmail = "owner@example.org";
    for (const auto& [role, allowed] : std::vector<std::pair<std::optional<std::string>, bool>>{
             {"owner", true}, {"admin", true}, {"Owner", false}, {"member", false}, {std::nullopt, false}}) {
        cloud->team.role = role;
        make();
        run([](AmbervaleRuntime& r) { return r.launch(); });
        onActor([&, role = role, allowed = allowed](AmbervaleRuntime& r) {
            EXPECT_EQ(r.cloudStatus.value(), "Signed in as owner@example.org");
            EXPECT_EQ(r.teamIsolationAllowed.value(), allowed) << role.value_or("(none)");
            EXPECT_EQ(r.teamSnapshot.value(), cloud->team);
        });
        actor.call([&] { runtime.reset(); });
    }
    EXPECT_TRUE(notifications->posted().empty());
}

TEST_F(AmbervaleRuntimeTests, ATeamRequestThatFailsKeepsWhatWasKnown) {
    cloud->signedIn = true;
    cloud->team.role = "owner";
    make();
    run([](AmbervaleRuntime& r) { return r.refreshTeamSnapshot(); });
    cloud->teamFailure = "HTTP 502";
    run([](AmbervaleRuntime& r) { return r.refreshTeamSnapshot(); });
    EXPECT_TRUE(onActor([](AmbervaleRuntime& r) { return r.teamIsolationAllowed.value(); }));
    EXPECT_NE(log().find("team snapshot: HTTP 502"), std::string::npos);
}

TEST_F(AmbervaleRuntimeTests, ASessionThatEndsTellsTheOwner) {
    cloud->lastUsedEmail = "owner@example.org";
    make();
    // From the cloud client's own thread.
    std::thread([&] { cloud->onSessionExpired(); }).join();
    ASSERT_TRUE(awaitValue(runtime->cloudError, [](const auto& error) { return error.has_value(); }));
    onActor([](AmbervaleRuntime& r) {
        EXPECT_EQ(r.cloudError.value(), "Cloud session ended (owner@example.org). Sign in on Account.");
        EXPECT_EQ(r.cloudStatus.value(), "Sign in on Account for cloud relay");
    });
    ASSERT_EQ(notifications->posted().size(), 1u);
    EXPECT_EQ(notifications->posted()[0].identifier, "cloud-session-ended");
}

// --- status line and client notices --------------------------------------------

TEST_F(AmbervaleRuntimeTests, TheStatusLineFollowsTheClients) {
    make();
    const std::string id = onActor([](AmbervaleRuntime& r) { return r.clients().join("ssh", "one"); });
    EXPECT_EQ(onActor([](AmbervaleRuntime& r) { return r.statusText.value(); }), "Stopped")
        << "not accepting: presence leaves the status alone";
    onActor([&](AmbervaleRuntime& r) { return r.clients().leave(id), 0; });

    run([](AmbervaleRuntime& r) { return r.startAccepting(); });
    EXPECT_EQ(onActor([](AmbervaleRuntime& r) { return r.statusText.value(); }),
              "Listening · SSH 2222 · agent 27821 · 0 users");
    const std::string first = onActor([](AmbervaleRuntime& r) { return r.clients().join("ssh", "one"); });
    EXPECT_EQ(onActor([](AmbervaleRuntime& r) { return r.statusText.value(); }), "Accepting · 1 user · 1 conn · SSH 2222");
    onActor([](AmbervaleRuntime& r) {
        r.clients().join("ssh", "two");
        r.clients().join("agent", "three");
    });
    EXPECT_EQ(onActor([](AmbervaleRuntime& r) { return r.statusText.value(); }),
              "Accepting · 2 users · 3 conn · SSH 2222");
    onActor([](AmbervaleRuntime& r) { return r.clients().clear(), 0; });
    EXPECT_EQ(onActor([](AmbervaleRuntime& r) { return r.statusText.value(); }),
              "Listening · SSH 2222 · agent 27821 · 0 users");
    (void)first;
}

TEST_F(AmbervaleRuntimeTests, EachRiseInUsersIsAnnouncedOnce) {
    make();
    run([](AmbervaleRuntime& r) { return r.startAccepting(); });
    const std::string a = onActor([](AmbervaleRuntime& r) { return r.clients().join("ssh", "a"); });  // 1
    const std::string b = onActor([](AmbervaleRuntime& r) { return r.clients().join("ssh", "b"); });  // 2
    onActor([&](AmbervaleRuntime& r) { return r.clients().leave(b), 0; });                            // 1
    onActor([](AmbervaleRuntime& r) { return r.clients().join("agent", "c"); });                      // still 1
    onActor([](AmbervaleRuntime& r) { return r.clients().join("ssh", "d"); });                        // 2
    const auto posted = notifications->posted();
    ASSERT_EQ(posted.size(), 3u);
    EXPECT_EQ(posted[0].body, "Users online: 1 · Connections: 1");
    EXPECT_EQ(posted[1].body, "Users online: 2 · Connections: 2");
    EXPECT_EQ(posted[2].body, "Users online: 2 · Connections: 3");
    for (const auto& notice : posted) {
        EXPECT_EQ(notice.title, "Client connected");
        EXPECT_TRUE(std::regex_match(notice.identifier,
                                     std::regex("client-connected-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
            << notice.identifier;
    }
    EXPECT_EQ(count("client notification users=2 planes=3"), 1);
    (void)a;
}

TEST_F(AmbervaleRuntimeTests, AFailedNoticeIsLoggedAndNotRepeated) {
    make();
    run([](AmbervaleRuntime& r) { return r.startAccepting(); });
    notifications->setPostError("no notification server");
    onActor([](AmbervaleRuntime& r) { return r.clients().join("ssh", "a"); });
    EXPECT_NE(log().find("client notification fail no notification server"), std::string::npos);
    EXPECT_EQ(runtime->lastNotifiedUserCount(), 1);
}

TEST_F(AmbervaleRuntimeTests, ASuccessfulSSHLoginJoinsPresenceFromTheServersThread) {
    make();
    run([](AmbervaleRuntime& r) { return r.startAccepting(); });
    std::promise<void> joined;
    Subscription watch = actor.call([&] {
        return runtime->clients().clients.subscribe([&](const auto& list) {
            if (!list.empty()) joined.set_value();
        });
    });
    std::thread([&] { ssh->onAuthSuccess(1); }).join();
    ASSERT_EQ(joined.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    onActor([](AmbervaleRuntime& r) {
        ASSERT_EQ(r.clients().clients.value().size(), 1u);
        EXPECT_EQ(r.clients().clients.value()[0].kind, "ssh");
        EXPECT_EQ(r.clients().clients.value()[0].label, "SSH · authenticated");
        EXPECT_EQ(r.statusText.value(), "Accepting · 1 user · 1 conn · SSH 2222");
    });
    actor.call([&] { watch.cancel(); });
}

TEST_F(AmbervaleRuntimeTests, EverySSHLoginLeavesPresenceWhenItsConnectionEnds) {
    make();
    run([](AmbervaleRuntime& r) { return r.startAccepting(); });
    // From the connections' own threads, as the server reports them.
    for (std::uint64_t login = 1; login <= 5; ++login) std::thread([&] { ssh->onAuthSuccess(login); }).join();
    ASSERT_TRUE(awaitValue(runtime->statusText,
                           [](const std::string& text) { return text == "Accepting · 5 users · 5 conn · SSH 2222"; }));
    for (std::uint64_t login : {3, 1, 5, 2, 4}) std::thread([&] { ssh->onLoginEnded(login); }).join();
    ASSERT_TRUE(awaitValue(runtime->statusText, [](const std::string& text) {
        return text == "Listening · SSH 2222 · agent 27821 · 0 users";
    }));
    onActor([](AmbervaleRuntime& r) {
        EXPECT_TRUE(r.clients().clients.value().empty());
        EXPECT_EQ(r.clients().userCount(), 0);
    });
    EXPECT_EQ(count("[clients] client \u2212 id="), 5);
    EXPECT_EQ(count("total=0"), 1);

    // Each login was announced once; one after everyone left is announced
    // again, and an end that arrives twice changes nothing.
    ASSERT_EQ(notifications->posted().size(), 5u);
    std::thread([&] { ssh->onLoginEnded(4); }).join();
    std::thread([&] { ssh->onAuthSuccess(6); }).join();
    ASSERT_TRUE(awaitValue(runtime->statusText,
                           [](const std::string& text) { return text == "Accepting · 1 user · 1 conn · SSH 2222"; }));
    ASSERT_EQ(notifications->posted().size(), 6u);
    EXPECT_EQ(notifications->posted()[5].body, "Users online: 1 · Connections: 1");
}

TEST_F(AmbervaleRuntimeTests, AStopOfAcceptingForgetsTheLoginsItCleared) {
    make();
    run([](AmbervaleRuntime& r) { return r.startAccepting(); });
    std::thread([&] { ssh->onAuthSuccess(1); }).join();
    ASSERT_TRUE(awaitValue(runtime->statusText,
                           [](const std::string& text) { return text == "Accepting · 1 user · 1 conn · SSH 2222"; }));
    run([](AmbervaleRuntime& r) { return r.stopAccepting(); });
    run([](AmbervaleRuntime& r) { return r.startAccepting(); });
    std::thread([&] { ssh->onAuthSuccess(2); }).join();
    // The first login's connection outlived the stop; its end must not take
    // the second login's place away.
    std::thread([&] { ssh->onLoginEnded(1); }).join();
    ASSERT_TRUE(awaitValue(runtime->statusText,
                           [](const std::string& text) { return text == "Accepting · 1 user · 1 conn · SSH 2222"; }));
    onActor([](AmbervaleRuntime& r) { EXPECT_EQ(r.clients().connectionCount(), 1); });
}

TEST_F(AmbervaleRuntimeTests, ACallbackAfterTheRuntimeIsGoneDoesNothing) {
    make();
    auto close = ssh->onUnexpectedClose;
    actor.call([&] { runtime.reset(); });
    std::thread([&] { close(); }).join();
    actor.run([]() -> Awaitable { co_return; });
    EXPECT_TRUE(ssh->startTimes.empty());
    EXPECT_EQ(log().find("SSH listener closed unexpectedly"), std::string::npos);
}

TEST_F(AmbervaleRuntimeTests, ASignOutWhileAcceptingAsksForASignInForTheRelay) {
    cloud->signedIn = true;
    make();
    run([](AmbervaleRuntime& r) { return r.startAccepting(); });
    std::thread([&] { cloud->onAuthChange(false); }).join();
    ASSERT_TRUE(awaitValue(runtime->cloudSignedIn, [](bool on) { return !on; }));
    onActor([](AmbervaleRuntime& r) {
        EXPECT_FALSE(r.cloudSignedIn.value());
        EXPECT_FALSE(r.cloudRelayConnected.value());
        EXPECT_EQ(r.cloudStatus.value(), "Sign in on Account for cloud relay");
    });
}

// --- exit ----------------------------------------------------------------------

TEST_F(AmbervaleRuntimeTests, PrepareForExitMarksACleanExit) {
    stampCrash(5);
    make();
    run([](AmbervaleRuntime& r) { return r.startAccepting(); });
    ASSERT_TRUE(flagPresent());
    onActor([](AmbervaleRuntime& r) { return r.prepareForExit(), 0; });
    EXPECT_FALSE(flagPresent());
    EXPECT_FALSE(std::filesystem::exists(AmbervaleCrashGuard::crashStampURL()));
    EXPECT_FALSE(runtime->wantAccepting());
    // The next launch finds nothing to resume.
    actor.call([&] { runtime.reset(); });
    make();
    EXPECT_FALSE(runtime->recoveredFromCrash());
}

}  // namespace
}  // namespace velto::test
