#include "MacAmbervaleKit/runtime/AmbervaleRuntime.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

#include "MacAmbervaleKit/media/AmbervaleMediaHTTPOrigins.hpp"
#include "platform/TeammateGroupLock.hpp"
#include "platform/TeammateSandbox.hpp"
#include "support/RuntimeTestFixture.hpp"

namespace velto::test {
namespace {

class AmbervaleRuntimeSettingsTests : public RuntimeTest {
protected:
    std::string pin() { return onActor([](AmbervaleRuntime& r) { return r.pairingPIN.value(); }); }
};

TEST_F(AmbervaleRuntimeSettingsTests, SavingAFixedPINKeepsOnlyItsDigits) {
    make();
    const auto error = onActor([](AmbervaleRuntime& r) { return r.saveFixedPIN("12-34"); });
    EXPECT_FALSE(error.has_value());
    EXPECT_EQ(pin(), "1234");
    EXPECT_EQ(ssh->password, "1234");
    EXPECT_EQ(defaults->string("pairingPIN"), "1234");
    EXPECT_EQ(defaults->boolean("useFixedPIN"), true);
    EXPECT_NE(log().find("PIN saved len=4"), std::string::npos);
}

TEST_F(AmbervaleRuntimeSettingsTests, AnInvalidFixedPINChangesNothing) {
    make();
    const std::string before = pin();
    const Json stored = defaults->snapshot();
    for (const std::string text : {"123", "123456789", "", "abcd"}) {
        EXPECT_EQ(onActor([&](AmbervaleRuntime& r) { return r.saveFixedPIN(text); }), "PIN must be 4–8 digits.") << text;
    }
    EXPECT_EQ(pin(), before);
    EXPECT_EQ(ssh->password, before);
    EXPECT_EQ(defaults->snapshot(), stored);
}

TEST_F(AmbervaleRuntimeSettingsTests, RotatingStoresTheNewPINOnlyWhileItIsFixed) {
    make();
    const std::string first = pin();
    onActor([](AmbervaleRuntime& r) { return r.rotatePIN(), 0; });
    const std::string second = pin();
    EXPECT_TRUE(std::regex_match(second, std::regex("[0-9]{6}")));
    EXPECT_EQ(ssh->password, second);
    EXPECT_FALSE(defaults->has("pairingPIN"));
    EXPECT_NE(log().find("PIN rotated (fixed=false)"), std::string::npos);

    onActor([](AmbervaleRuntime& r) { return r.setUseFixedPIN(true), 0; });
    EXPECT_EQ(defaults->string("pairingPIN"), second);
    onActor([](AmbervaleRuntime& r) { return r.rotatePIN(), 0; });
    EXPECT_EQ(defaults->string("pairingPIN"), pin());
    EXPECT_NE(log().find("PIN rotated (fixed=true)"), std::string::npos);

    onActor([](AmbervaleRuntime& r) { return r.setUseFixedPIN(false), 0; });
    EXPECT_FALSE(defaults->has("pairingPIN"));
    EXPECT_EQ(defaults->boolean("useFixedPIN"), false);
    EXPECT_NE(log().find("fixedPIN=false"), std::string::npos);
    (void)first;
}

TEST_F(AmbervaleRuntimeSettingsTests, ANewPINReachesTheServersWhileAccepting) {
    make();
    run([](AmbervaleRuntime& r) { return r.startAccepting(); });
    onActor([](AmbervaleRuntime& r) { return r.saveFixedPIN("9876"); });
    EXPECT_TRUE(agent->verify("9876"));
    EXPECT_FALSE(agent->verify(pin() == "9876" ? "0000" : pin()));
}

TEST_F(AmbervaleRuntimeSettingsTests, SettingsThatCannotBeWrittenAreLoggedAndTheHostGoesOn) {
    defaults->setFailsWrites(true);
    make();
    EXPECT_FALSE(onActor([](AmbervaleRuntime& r) { return r.saveFixedPIN("4321"); }).has_value());
    EXPECT_EQ(pin(), "4321");
    EXPECT_NE(log().find("setting pairingPIN not stored: "), std::string::npos);
    run([](AmbervaleRuntime& r) { return r.startAccepting(); });
    EXPECT_TRUE(onActor([](AmbervaleRuntime& r) { return r.isRunning.value(); }));
}

TEST_F(AmbervaleRuntimeSettingsTests, AChosenProjectsFolderReachesTheServersAndTheNextLaunch) {
    const auto chosen = dir / "Work";
    std::filesystem::create_directories(chosen);
    std::optional<std::filesystem::path> offered;
    auto env = environment();
    env.chooseFolder = [&](const std::filesystem::path& start) -> std::optional<std::filesystem::path> {
        offered = start;
        return chosen;
    };
    runtime = actor.call([&] { return AmbervaleRuntime::make(env); });
    onActor([](AmbervaleRuntime& r) { return r.chooseProjectsFolder(), 0; });
    EXPECT_EQ(offered, home / "Projects");
    EXPECT_EQ(onActor([](AmbervaleRuntime& r) { return r.projectsRootPath.value(); }), chosen.string());
    EXPECT_EQ(ssh->root, chosen);
    EXPECT_EQ(agent->root, chosen);
    EXPECT_EQ(TeamIsolationController::shared().sharedRootPath(), chosen);
    EXPECT_EQ(defaults->string("projectsRoot"), chosen.string());
    actor.call([&] { runtime.reset(); });
    make();
    EXPECT_EQ(onActor([](AmbervaleRuntime& r) { return r.projectsRootPath.value(); }), chosen.string());
}

TEST_F(AmbervaleRuntimeSettingsTests, ACancelledFolderChoiceChangesNothing) {
    auto env = environment();
    env.chooseFolder = [](const std::filesystem::path&) { return std::optional<std::filesystem::path>(); };
    runtime = actor.call([&] { return AmbervaleRuntime::make(env); });
    onActor([](AmbervaleRuntime& r) { return r.chooseProjectsFolder(), 0; });
    EXPECT_EQ(onActor([](AmbervaleRuntime& r) { return r.projectsRootPath.value(); }), (home / "Projects").string());
    EXPECT_FALSE(defaults->has("projectsRoot"));
}

TEST_F(AmbervaleRuntimeSettingsTests, EditedOriginsAreStoredAsTheBridgesList) {
    make();
    const int writes = defaults->writeCount();
    onActor([](AmbervaleRuntime& r) {
        r.mediaHTTPOrigins.set(r.mediaHTTPOrigins.value());
    });
    EXPECT_EQ(defaults->writeCount(), writes) << "the same text stores nothing";

    onActor([](AmbervaleRuntime& r) { return r.mediaHTTPOrigins.set("HTTPS://A.example/, https://b.example//\n\n"), 0; });
    EXPECT_EQ(defaults->strings(AmbervaleMediaHTTPOrigins::settingsKey),
              (std::vector<std::string>{"https://a.example", "https://b.example"}));
    EXPECT_EQ(onActor([](AmbervaleRuntime& r) { return r.mediaHTTPOrigins.value(); }),
              "HTTPS://A.example/, https://b.example//\n\n")
        << "the owner's text is not rewritten";

    onActor([](AmbervaleRuntime& r) { return r.mediaHTTPOrigins.set(""), 0; });
    EXPECT_EQ(defaults->strings(AmbervaleMediaHTTPOrigins::settingsKey), std::vector<std::string>{});
    actor.call([&] { runtime.reset(); });
    make();
    EXPECT_EQ(onActor([](AmbervaleRuntime& r) { return r.mediaHTTPOrigins.value(); }),
              "https://app.velto.dev, https://ide.velto.dev");
}

TEST_F(AmbervaleRuntimeSettingsTests, PortsChangedInTheWindowAreNotKept) {
    make();
    onActor([](AmbervaleRuntime& r) {
        r.sshPort.set(2300);
        r.agentPort.set(30000);
    });
    actor.call([&] { runtime.reset(); });
    make();
    EXPECT_EQ(onActor([](AmbervaleRuntime& r) { return std::pair(r.sshPort.value(), r.agentPort.value()); }),
              std::pair(2222, 27821));
}

TEST_F(AmbervaleRuntimeSettingsTests, PortsInTheSettingsFileAreTheOnesTheServersGet) {
    defaults->setInteger("inputPort", 30555);
    defaults->setInteger("sshPort", 2300);
    defaults->setInteger("mediaHTTPPort", 30556);
    defaults->setString("mediaPort", "27999");
    defaults->setInteger("agentPort", 70000);
    make();
    run([](AmbervaleRuntime& r) { return r.startAccepting(); });
    EXPECT_EQ(ssh->port, 2300);
    EXPECT_EQ(agent->ports, (std::vector<int>{27821, 27822, 30556, 30555}))
        << "a port that is no number in 1-65535 leaves its default";
    EXPECT_EQ(onActor([](AmbervaleRuntime& r) { return r.inputPort.value(); }), 30555);
    EXPECT_NE(log().find("setting mediaPort ignored: not a port number (1-65535)"), std::string::npos);
    EXPECT_NE(log().find("setting agentPort ignored: not a port number (1-65535)"), std::string::npos);
    EXPECT_NE(log().find("input=30555"), std::string::npos);
}

// The teammates' sandbox limits come from the settings file: 0 asks for no
// limit of that kind (where the host cannot place limits, the owner may
// still run teammates' programs), and what is no whole number from 0 keeps
// its default.
TEST_F(AmbervaleRuntimeSettingsTests, SandboxLimitsInTheSettingsFileAreTheOnesSandboxesGet) {
    const auto before = TeammateSandbox::limits();
    const auto defaults_ = TeammateSandbox::defaultLimits();
    struct Case {
        std::optional<std::int64_t> pids;
        std::optional<std::int64_t> memory;
        SandboxCgroup::Limits expected;
        std::string logged;
    };
    const std::vector<Case> cases{
        {64, std::nullopt, {.pids = 64, .memoryBytes = defaults_.memoryBytes}, ""},
        {0, 0, {.pids = 0, .memoryBytes = 0}, ""},
        {-1, -5, defaults_, "setting sandboxMemoryMax ignored: not a whole number from 0"},
    };
    for (const auto& c : cases) {
        defaults->remove("sandboxPidsMax");
        defaults->remove("sandboxMemoryMax");
        if (c.pids) defaults->setInteger("sandboxPidsMax", *c.pids);
        if (c.memory) defaults->setInteger("sandboxMemoryMax", *c.memory);
        if (runtime) actor.call([&] { runtime.reset(); });
        make();
        const auto limits = TeammateSandbox::limits();
        EXPECT_EQ(limits.pids, c.expected.pids) << limits.text();
        EXPECT_EQ(limits.memoryBytes, c.expected.memoryBytes) << limits.text();
        if (!c.logged.empty()) {
            EXPECT_NE(log().find(c.logged), std::string::npos) << log();
        }
    }
    TeammateSandbox::setLimits(before);
}

// A relay killed outright cannot leave its groups; the host that starts
// next removes them and says which.
TEST_F(AmbervaleRuntimeSettingsTests, TheHostRemovesEmptyTeammateGroupsLeftBehindAsItStarts) {
    if (::geteuid() != 0) GTEST_SKIP() << "making control groups here needs root";
    const auto parents = SandboxCgroup::teammateParents();
    if (parents.empty()) GTEST_SKIP() << "no control group file system here";
    const std::string name = SandboxCgroup::folderName("left-behind-" + std::to_string(::getpid()));
    // A relay takes its teammate's lock, in this host's folder, before it
    // makes the groups: that is what marks them as this host's.
    const std::string locks = TeammateSandbox::groupLockFolder().string();
    ASSERT_EQ(TeammateGroupLock::prepareFolder(locks), "");
    ASSERT_TRUE(TeammateGroupLock(locks, name).held());
    std::vector<std::string> left;
    for (const auto& parent : parents) {
        left.push_back(parent + "/" + name);
        ASSERT_EQ(::mkdir(left.back().c_str(), 0755), 0) << left.back() << ": " << std::strerror(errno);
    }
    if (runtime) actor.call([&] { runtime.reset(); });
    make();
    for (const auto& folder : left) {
        EXPECT_NE(::access(folder.c_str(), F_OK), 0) << folder << " stayed";
        EXPECT_NE(log().find("removed the empty teammate group " + folder), std::string::npos) << log();
        ::rmdir(folder.c_str());
    }
}

}  // namespace
}  // namespace velto::test
