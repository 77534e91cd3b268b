#include "MacAmbervaleKit/runtime/AmbervaleRuntime.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/RuntimeTestFixture.hpp"

namespace velto::test {
namespace {

using namespace std::chrono_literals;

class AmbervaleRuntimeAcceptingTests : public RuntimeTest {
protected:
    std::string status() { return onActor([](AmbervaleRuntime& r) { return r.statusText.value(); }); }
    std::optional<std::string> lastError() { return onActor([](AmbervaleRuntime& r) { return r.lastError.value(); }); }
    bool running() { return onActor([](AmbervaleRuntime& r) { return r.isRunning.value(); }); }
    // Seconds since the clock started at which the SSH server was started.
    std::vector<int> startSeconds() {
        std::lock_guard lock(ssh->mutex);
        std::vector<int> seconds;
        for (auto at : ssh->startTimes) {
            seconds.push_back(static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(at - origin).count()));
        }
        return seconds;
    }
    Clock::TimePoint origin = clock.now();
};

TEST_F(AmbervaleRuntimeAcceptingTests, AStartHandsTheSettingsToTheServersInOrderAndAdvertises) {
    make();
    onActor([](AmbervaleRuntime& r) {
        r.sshPort.set(2300);
        r.agentPort.set(0);
        r.mediaPort.set(40001);
    });
    run([](AmbervaleRuntime& r) { return r.startAccepting(); });
    EXPECT_TRUE(running());
    EXPECT_TRUE(ssh->running);
    EXPECT_TRUE(agent->running);
    EXPECT_EQ(ssh->port, 2300);
    EXPECT_EQ(ssh->root, home / "Projects");
    EXPECT_EQ(agent->ports, (std::vector<int>{0, 40001, 27823, 27824}));
    EXPECT_EQ(agent->sshPort, 2300) << "ports.kill must know the SSH port it may not touch";
    EXPECT_TRUE(flagPresent());
    EXPECT_EQ(readFile(AmbervaleCrashGuard::acceptingFlagURL()), "1");
    EXPECT_EQ(status(), "Listening · SSH 2300 · agent 0 · 0 users");
    // The agent, media and input channels accept exactly the PIN SSH accepts.
    const std::string pin = onActor([](AmbervaleRuntime& r) { return r.pairingPIN.value(); });
    EXPECT_EQ(ssh->password, pin);
    EXPECT_TRUE(agent->verify(pin));
    EXPECT_FALSE(agent->verify(pin + "0"));
    EXPECT_FALSE(agent->verify(""));

    const auto registrations = publisher->registrations();
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_EQ(registrations[0].name, "Velto · Test Box");
    std::map<std::string, std::string> txt(registrations[0].txt.begin(), registrations[0].txt.end());
    EXPECT_EQ(txt["sshPort"], "2300");
    EXPECT_EQ(txt["inputPort"], "27824");
    EXPECT_EQ(txt.count("did"), 0u);
    EXPECT_EQ(txt.count("iso"), 0u);
    const std::string all = log();
    EXPECT_NE(all.find("start accepting ssh=2300 agent=0 media=40001 mediaHTTP=27823 input=27824 root=" +
                       (home / "Projects").string() + " ip=192.168.1.20 pinLen=6 screen=true stale=false"),
              std::string::npos);
    EXPECT_NE(all.find("mDNS through Avahi advertises Velto · Test Box ip=192.168.1.20"), std::string::npos);
}

TEST_F(AmbervaleRuntimeAcceptingTests, TheCrashResumeFlagIsWrittenBeforeTheStartIsAnnounced) {
    // Whoever hears "running" (the headless banner) may see the host crash at
    // once; the relaunch must then find the flag and resume accepting.
    make();
    std::optional<bool> flagWhenAnnounced;
    auto subscription = onActor([&](AmbervaleRuntime& r) {
        return r.isRunning.subscribe([&](bool on) {
            if (on && !flagWhenAnnounced) flagWhenAnnounced = flagPresent();
        });
    });
    run([](AmbervaleRuntime& r) { return r.startAccepting(); });
    ASSERT_TRUE(flagWhenAnnounced.has_value());
    EXPECT_TRUE(*flagWhenAnnounced);
}

TEST_F(AmbervaleRuntimeAcceptingTests, WithoutAddressesOrANameTheStartStillNamesItself) {
    interfaces.clear();
    computerName = "";
    make();
    run([](AmbervaleRuntime& r) { return r.startAccepting(); });
    EXPECT_TRUE(running());
    EXPECT_EQ(publisher->registrations().at(0).name, "Velto · Mac");
    EXPECT_NE(log().find(" ip=127.0.0.1 pinLen="), std::string::npos);
}

TEST_F(AmbervaleRuntimeAcceptingTests, TheUsersStopUndoesTheStart) {
    make();
    run([](AmbervaleRuntime& r) { return r.startAccepting(); });
    onActor([](AmbervaleRuntime& r) { return r.clients().join("ssh", "a"); });
    run([](AmbervaleRuntime& r) { return r.stopAccepting(); });
    EXPECT_FALSE(running());
    EXPECT_EQ(status(), "Stopped");
    EXPECT_FALSE(ssh->running);
    EXPECT_FALSE(agent->running);
    EXPECT_EQ(publisher->liveCount(), 0u);
    EXPECT_FALSE(flagPresent());
    EXPECT_TRUE(onActor([](AmbervaleRuntime& r) { return r.clients().clients.value().empty(); }));
    EXPECT_FALSE(runtime->wantAccepting());
}

TEST_F(AmbervaleRuntimeAcceptingTests, AnAgentPortOutOfRangeIsRefusedBeforeAnythingStarts) {
    make();
    onActor([](AmbervaleRuntime& r) { return r.mediaHTTPPort.set(70000), 0; });
    run([](AmbervaleRuntime& r) { return r.startAccepting(); });
    EXPECT_EQ(lastError(), "Port out of range: media HTTP 70000 (allowed 0–65535)");
    EXPECT_EQ(status(), "Stopped");
    EXPECT_TRUE(ssh->startTimes.empty());
    EXPECT_EQ(agent->starts, 0);
    EXPECT_EQ(clock.sleeperCount(), 0u);
}

TEST_F(AmbervaleRuntimeAcceptingTests, AnSSHPortOutOfRangeIsRefusedLikeTheOthersWithoutARecoveryLoop) {
    make();
    onActor([](AmbervaleRuntime& r) { return r.sshPort.set(65536), 0; });
    run([](AmbervaleRuntime& r) { return r.startAccepting(); });
    EXPECT_EQ(lastError(), "Port out of range: SSH 65536 (allowed 0–65535)");
    EXPECT_EQ(status(), "Stopped");
    EXPECT_TRUE(ssh->startTimes.empty());
    EXPECT_EQ(agent->starts, 0);
    EXPECT_EQ(clock.sleeperCount(), 0u);
    EXPECT_FALSE(runtime->wantAccepting());
}

// --- failures and recovery ----------------------------------------------------

TEST_F(AmbervaleRuntimeAcceptingTests, AFailedStartStopsWhatStartedAndRecoversWithGrowingPauses) {
    {
        std::lock_guard lock(agent->mutex);
        for (int i = 0; i < 6; ++i) agent->startFailures.push_back("Address already in use");
    }
    make();
    spawn([](AmbervaleRuntime& r) { return r.startAccepting(); });
    ASSERT_TRUE(clock.waitForSleepers(1));
    EXPECT_EQ(status(), "Recovering…");
    EXPECT_EQ(lastError(), "start failed: Address already in use");
    EXPECT_FALSE(ssh->running) << "the SSH server that did start is stopped again";
    EXPECT_GE(ssh->stops, 1);

    // 1, 2, 4, 8, 15, 15 s between the attempts; the seventh start succeeds.
    clock.advance(45s);
    EXPECT_EQ(startSeconds(), (std::vector<int>{0, 1, 3, 7, 15, 30, 45}));
    EXPECT_TRUE(running());
    EXPECT_FALSE(lastError().has_value());
    EXPECT_EQ(onActor([](AmbervaleRuntime& r) { return r.recoverBackoff(); }), 1.0);
    EXPECT_FALSE(onActor([](AmbervaleRuntime& r) { return r.recoverInFlight(); }));
    EXPECT_EQ(clock.sleeperCount(), 0u);
    const std::string all = log();
    for (int pause : {1, 2, 4, 8}) {
        EXPECT_NE(all.find("retry Accepting after " + std::to_string(pause) + "s"), std::string::npos) << pause;
    }
    EXPECT_EQ(count("retry Accepting after 15s"), 2);
    EXPECT_EQ(count("Accepting recovered"), 1);
    EXPECT_EQ(count("[runtime] start failed: Address already in use"), 6);
    EXPECT_EQ(count("[crash] start failed: Address already in use"), 6);
}

TEST_F(AmbervaleRuntimeAcceptingTests, ALostListenerRecoversAndAStopDuringThePauseEndsIt) {
    make();
    run([](AmbervaleRuntime& r) { return r.startAccepting(); });
    {
        std::lock_guard lock(ssh->mutex);
        ssh->startFailures = {"bind failed", "bind failed"};
    }
    std::thread([&] { ssh->onUnexpectedClose(); }).join();
    ASSERT_TRUE(clock.waitForSleepers(1));
    EXPECT_EQ(status(), "Recovering…");
    EXPECT_EQ(lastError(), "SSH listener closed unexpectedly");
    clock.advance(1s);  // attempt after 1 s fails; the next pause is 2 s
    ASSERT_TRUE(clock.waitForSleepers(1));
    EXPECT_EQ(startSeconds(), (std::vector<int>{0, 1}));

    run([](AmbervaleRuntime& r) { return r.stopAccepting(); });
    EXPECT_EQ(clock.sleeperCount(), 0u) << "the stop ends the pause at once";
    clock.advance(100s);
    EXPECT_EQ(startSeconds(), (std::vector<int>{0, 1}));
    EXPECT_EQ(status(), "Stopped");
    EXPECT_TRUE(settle([](AmbervaleRuntime& r) { return !r.recoverInFlight(); })) << "the loop ends";
    EXPECT_EQ(count("retry Accepting after"), 1);
}

TEST_F(AmbervaleRuntimeAcceptingTests, ASecondLossDuringARecoveryIsOnlyLogged) {
    make();
    run([](AmbervaleRuntime& r) { return r.startAccepting(); });
    std::thread([&] { agent->onUnexpectedStop(); }).join();
    ASSERT_TRUE(clock.waitForSleepers(1));
    run([](AmbervaleRuntime& r) { return r.recoverAccepting("SSH listener closed unexpectedly"); });
    EXPECT_NE(log().find("recover already in flight (SSH listener closed unexpectedly)"), std::string::npos);
    EXPECT_EQ(clock.sleeperCount(), 1u);
    EXPECT_EQ(lastError(), "agent listener failed");
    clock.advance(1s);
    EXPECT_TRUE(running());
    EXPECT_EQ(startSeconds(), (std::vector<int>{0, 1}));
}

TEST_F(AmbervaleRuntimeAcceptingTests, ALossAfterTheStopIsIgnored) {
    make();
    run([](AmbervaleRuntime& r) { return r.startAccepting(); });
    run([](AmbervaleRuntime& r) { return r.stopAccepting(); });
    run([](AmbervaleRuntime& r) { return r.recoverAccepting("SSH listener closed unexpectedly"); });
    EXPECT_EQ(clock.sleeperCount(), 0u);
    EXPECT_EQ(status(), "Stopped");
    EXPECT_FALSE(lastError().has_value());
}

TEST_F(AmbervaleRuntimeAcceptingTests, ExitDuringARecoveryPauseEndsIt) {
    make();
    run([](AmbervaleRuntime& r) { return r.startAccepting(); });
    {
        std::lock_guard lock(ssh->mutex);
        ssh->startFailures = {"bind failed"};
    }
    spawn([](AmbervaleRuntime& r) { return r.recoverAccepting("SSH listener closed unexpectedly"); });
    ASSERT_TRUE(clock.waitForSleepers(1));
    EXPECT_TRUE(flagPresent()) << "an internal stop keeps the flag for the next launch";
    onActor([](AmbervaleRuntime& r) { return r.prepareForExit(), 0; });
    EXPECT_EQ(clock.sleeperCount(), 0u);
    EXPECT_TRUE(settle([](AmbervaleRuntime& r) { return !r.recoverInFlight(); }));
    clock.advance(60s);
    EXPECT_EQ(startSeconds(), (std::vector<int>{0}));
    EXPECT_FALSE(flagPresent());
}

// --- port holders ---------------------------------------------------------------

TEST_F(AmbervaleRuntimeAcceptingTests, CancellingThePortPromptEndsTheStartWithTheHolderLines) {
    holdPort(2222, 4242, "python3", 777);
    holdPort(27822, 4343, "node", 1);
    writeFile(AmbervaleCrashGuard::acceptingFlagURL(), "1");
    make();
    std::vector<std::string> messages;
    Subscription watch = actor.call([&] {
        return runtime->portConflictPrompt.subscribe([&](const auto& prompt) {
            if (prompt) messages.push_back(prompt->message());
        });
    });
    spawn([](AmbervaleRuntime& r) { return r.startAccepting(); });
    ASSERT_TRUE(awaitValue(runtime->portConflictPrompt, [](const auto& prompt) { return prompt.has_value(); }));
    EXPECT_EQ(status(), "Port in use…");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0],
              "These processes are using Ambervale ports:\n\n"
              "python3 (pid 4242) on :2222\nnode (pid 4343) on :27822\n\n"
              "Stop them so Accepting can start?");

    onActor([](AmbervaleRuntime& r) { return r.resolvePortConflict(false), 0; });
    ASSERT_TRUE(awaitValue(runtime->statusText, [](const std::string& s) { return s == "Stopped"; }));
    EXPECT_EQ(lastError(), "Accepting cancelled — still in use: python3 (pid 4242) on :2222; node (pid 4343) on :27822");
    EXPECT_FALSE(onActor([](AmbervaleRuntime& r) { return r.portConflictPrompt.value(); }).has_value());
    EXPECT_FALSE(flagPresent());
    EXPECT_FALSE(runtime->wantAccepting());
    EXPECT_TRUE(ssh->startTimes.empty());
    EXPECT_EQ(clock.sleeperCount(), 0u) << "no recovery after a cancelled prompt";
    const std::string all = log();
    EXPECT_NE(all.find("port hygiene needs consent: python3 (pid 4242) on :2222; node (pid 4343) on :27822"),
              std::string::npos);
    EXPECT_EQ(all.find("auto-reclaimed"), std::string::npos) << "neither holder is an orphan shell";
    actor.call([&] { watch.cancel(); });
}

TEST_F(AmbervaleRuntimeAcceptingTests, AStopWhileThePromptIsOpenWithdrawsIt) {
    holdPort(2222, 4242, "python3", 777);
    make();
    spawn([](AmbervaleRuntime& r) { return r.startAccepting(); });
    ASSERT_TRUE(awaitValue(runtime->portConflictPrompt, [](const auto& prompt) { return prompt.has_value(); }));
    run([](AmbervaleRuntime& r) { return r.stopAccepting(); });
    ASSERT_TRUE(awaitValue(runtime->lastError, [](const auto& error) { return error.has_value(); }));
    EXPECT_EQ(lastError(), "Accepting cancelled — still in use: python3 (pid 4242) on :2222");
    EXPECT_EQ(status(), "Stopped");
    EXPECT_FALSE(onActor([](AmbervaleRuntime& r) { return r.portConflictPrompt.value(); }).has_value());
    EXPECT_TRUE(ssh->startTimes.empty());
}

TEST_F(AmbervaleRuntimeAcceptingTests, ASecondStartReplacesTheOpenPrompt) {
    holdPort(2222, 4242, "python3", 777);
    make();
    spawn([](AmbervaleRuntime& r) { return r.startAccepting(); });
    ASSERT_TRUE(awaitValue(runtime->portConflictPrompt, [](const auto& prompt) { return prompt.has_value(); }));
    const std::string first = onActor([](AmbervaleRuntime& r) { return r.portConflictPrompt.value()->id; });
    spawn([](AmbervaleRuntime& r) { return r.startAccepting(); });
    ASSERT_TRUE(awaitValue(runtime->portConflictPrompt,
                           [&](const auto& prompt) { return prompt.has_value() && prompt->id != first; }));
    // The first start ended as cancelled; the second one waits on the new prompt.
    EXPECT_TRUE(settle([&](AmbervaleRuntime&) {
        return count("Accepting cancelled — still in use: python3 (pid 4242) on :2222") == 1;
    }));
    releasePorts();
    onActor([](AmbervaleRuntime& r) { return r.resolvePortConflict(false), 0; });
    EXPECT_TRUE(settle([&](AmbervaleRuntime&) { return count("Accepting cancelled — still in use") == 2; }));
    EXPECT_TRUE(ssh->startTimes.empty());
}

TEST_F(AmbervaleRuntimeAcceptingTests, AgreeingStopsTheHoldersAndTheStartGoesOn) {
    ChildProcess holder;
    ASSERT_GT(holder.pid(), 0);
    holdPort(27821, holder.pid(), "python3", ::getpid(), [&] { return holder.alive(); });
    make();
    spawn([](AmbervaleRuntime& r) { return r.startAccepting(); });
    ASSERT_TRUE(awaitValue(runtime->portConflictPrompt, [](const auto& prompt) { return prompt.has_value(); }));
    onActor([](AmbervaleRuntime& r) { return r.resolvePortConflict(true), 0; });
    ASSERT_TRUE(awaitValue(runtime->isRunning, [](bool on) { return on; }));
    EXPECT_FALSE(holder.alive());
    EXPECT_FALSE(lastError().has_value());
}

TEST_F(AmbervaleRuntimeAcceptingTests, AnOrphanShellIsStoppedWithoutAsking) {
    ChildProcess shell;
    ASSERT_GT(shell.pid(), 0);
    holdPort(27821, shell.pid(), "/bin/zsh", 1, [&] { return shell.alive(); });
    make();
    run([](AmbervaleRuntime& r) { return r.startAccepting(); });
    EXPECT_TRUE(running());
    EXPECT_FALSE(shell.alive());
    EXPECT_NE(log().find("port hygiene auto-reclaimed 1 orphan listener(s)"), std::string::npos);
    EXPECT_FALSE(onActor([](AmbervaleRuntime& r) { return r.portConflictPrompt.value(); }).has_value());
}

TEST_F(AmbervaleRuntimeAcceptingTests, TheTXTRecordCarriesTheDeviceAndIsolation) {
    make();
    onActor([](AmbervaleRuntime& r) {
        EXPECT_TRUE(r.bonjourTXT().empty());
        r.cloudDeviceId.set("");
        EXPECT_TRUE(r.bonjourTXT().empty());
        r.cloudDeviceId.set("abc");
        r.teamIsolationEnabled.set(true);
        EXPECT_EQ(r.bonjourTXT(), (std::map<std::string, std::string>{{"did", "abc"}, {"iso", "1"}}));
    });
    run([](AmbervaleRuntime& r) { return r.startAccepting(); });
    const auto txt = publisher->registrations().at(0).txt;
    std::map<std::string, std::string> entries(txt.begin(), txt.end());
    EXPECT_EQ(entries["did"], "abc");
    EXPECT_EQ(entries["iso"], "1");
    EXPECT_EQ(entries["inputPort"], "27824");
}

}  // namespace
}  // namespace velto::test
