// The update check, the prompt's answers and the install flow.

#include "support/RuntimeTestFixture.hpp"
#include "MacAmbervaleKit/runtime/AmbervaleUpdateSite.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto::test {
namespace {

using namespace std::chrono_literals;

// A cloud that answers the release feed as scripted and counts the asks.
class ReleaseCloud final : public IVeltoCloudClient {
public:
    void setTokenStore(std::shared_ptr<ICloudTokenStore> store) override { store_ = std::move(store); }
    std::shared_ptr<ICloudTokenStore> tokenStore() const override { return store_; }
    void setOnAuthChange(std::function<void(bool)>) override {}
    void setOnSessionExpired(std::function<void()>) override {}
    std::string baseURL() const override { return "https://api.velto.dev"; }
    void setBaseURL(const std::string&) override {}
    bool isSignedIn() const override { return false; }
    std::optional<std::string> email() const override { return std::nullopt; }
    std::optional<std::string> lastEmail() const override { return std::nullopt; }
    boost::asio::awaitable<CloudUser> fetchMe() override { throw CloudAPIError::notSignedIn(); }
    boost::asio::awaitable<CloudTeamSnapshot> fetchTeam() override { throw CloudAPIError::notSignedIn(); }
    boost::asio::awaitable<std::optional<CloudAmbervaleRelease>> latestRelease() override {
        ++asks;
        if (failure) throw CloudAPIError::network(*failure);
        co_return release;
    }

    std::shared_ptr<ICloudTokenStore> store_;
    std::optional<CloudAmbervaleRelease> release;
    std::optional<std::string> failure;
    int asks = 0;
};

// Stages after a pause on the test's clock, as scripted.
class ScriptedUpdater final : public IAmbervaleUpdater {
public:
    explicit ScriptedUpdater(Clock& clock) : clock_(clock) {}
    boost::asio::awaitable<StagedUpdate> downloadAndStage(CloudAmbervaleRelease release,
                                                          std::shared_ptr<IVeltoCloudClient>) override {
        ++stagings;
        co_await clock_.sleep(10s);
        if (stageFailure) throw UpdateError::verificationFailed(*stageFailure);
        co_return StagedUpdate{"/u/payload", "/u/payload/VeltoMacAmbervale.app", release.version, release.build,
                               release.sha256, "/u/backup.app", "/u/r.zip", "digest"};
    }
    void launchInstaller(const StagedUpdate& staged) override { launched.push_back(staged.build); }
    void log(const std::string& message) override { lines.push_back(message); }

    Clock& clock_;
    int stagings = 0;
    std::optional<std::string> stageFailure;
    std::vector<std::string> launched;
    std::vector<std::string> lines;
};

class RuntimeUpdateTest : public RuntimeTest {
protected:
    AmbervaleRuntime& makeUpdating() {
        runtime = actor.call([&] {
            auto env = environment();
            env.cloud = releases;
            env.updater = updater;
            env.openURL = [this](const std::string& address) {
                std::lock_guard lock(openedMutex);
                opened.push_back(address);
            };
            env.terminate = [this] { ++terminations; };
            return AmbervaleRuntime::make(std::move(env));
        });
        return *runtime;
    }
    // A release newer than this build by `ahead`.
    CloudAmbervaleRelease release(std::int64_t ahead, std::string notes = "Fixes.") {
        CloudAmbervaleRelease r;
        r.version = "9.1";
        r.build = std::to_string(onActor([](auto& rt) { return rt.appBuild(); }) + ahead);
        r.sha256 = "0123456789abcdef0123";
        r.notesEn = notes;
        r.notesPt = notes;
        r.downloadUrl = "https://velto.dev/releases/9.1.zip";
        return r;
    }
    void check(bool userInitiated) {
        run([userInitiated](AmbervaleRuntime& r) { return r.checkForUpdates(userInitiated); });
    }
    double now() { return std::chrono::duration<double>(clock.date().time_since_epoch()).count(); }
    std::string status() { return onActor([](auto& r) { return r.updateCheckStatus.value(); }); }
    std::optional<AmbervaleUpdatePrompt> prompt() { return onActor([](auto& r) { return r.updatePrompt.value(); }); }
    std::vector<std::string> openedAddresses() {
        std::lock_guard lock(openedMutex);
        return opened;
    }

    std::shared_ptr<ReleaseCloud> releases = std::make_shared<ReleaseCloud>();
    std::shared_ptr<ScriptedUpdater> updater = std::make_shared<ScriptedUpdater>(clock);
    std::mutex openedMutex;
    std::vector<std::string> opened;
    int terminations = 0;
};

TEST_F(RuntimeUpdateTest, AutomaticChecksWaitTwelveHoursUnlessAPromptIsPending) {
    struct Case {
        double hoursAgo;
        bool promptPending;
        int asks;
    };
    const std::vector<Case> cases{{11, false, 0}, {11, true, 1}, {12, false, 1}};
    makeUpdating();
    for (const auto& c : cases) {
        releases->asks = 0;
        releases->release = release(0);
        defaults->setNumber("ambervaleUpdate.lastCheckAt", now() - c.hoursAgo * 3600);
        actor.call([&] {
            runtime->updatePrompt.set(c.promptPending ? std::optional(AmbervaleUpdatePrompt{"1", "2", "", ""})
                                                      : std::nullopt);
        });
        check(false);
        EXPECT_EQ(releases->asks, c.asks) << c.hoursAgo << "h, prompt " << c.promptPending;
    }
}

TEST_F(RuntimeUpdateTest, OnlyAnOwnerStartedCheckLogsAFailure) {
    makeUpdating();
    releases->failure = "offline";
    check(false);
    EXPECT_EQ(status(), "Could not check for updates: offline");
    EXPECT_EQ(count("update check failed"), 0);
    check(true);
    EXPECT_EQ(count("[update] update check failed: offline"), 1);
    EXPECT_FALSE(defaults->has("ambervaleUpdate.lastCheckAt"));
}

TEST_F(RuntimeUpdateTest, ASkippedBuildIsOnlyReportedByAnAutomaticCheck) {
    makeUpdating();
    releases->release = release(1);
    defaults->setInteger("ambervaleUpdate.skippedBuild", releases->release->buildNumber());
    check(false);
    EXPECT_EQ(status(), "Update 9.1 (build " + releases->release->build + ") skipped.");
    EXPECT_EQ(prompt(), std::nullopt);
    EXPECT_DOUBLE_EQ(*defaults->number("ambervaleUpdate.lastCheckAt"), now());
    check(true);
    ASSERT_TRUE(prompt());
    EXPECT_EQ(prompt()->build, releases->release->build);
    EXPECT_EQ(prompt()->downloadURL, "https://velto.dev/releases/9.1.zip");
    EXPECT_EQ(status(), "Update available: 9.1 (build " + releases->release->build + ").");
}

TEST_F(RuntimeUpdateTest, NotesAreCutAtSixHundredPerceivedCharacters) {
    // Each flag is two code points and eight bytes, but one character.
    std::string flags;
    for (int i = 0; i < 601; ++i) flags += "\U0001F1E7\U0001F1F7";
    std::string first600;
    for (int i = 0; i < 600; ++i) first600 += "\U0001F1E7\U0001F1F7";
    const std::vector<std::pair<std::string, std::string>> cases{
        {flags, first600 + "…"},
        {first600, first600},
        {"", "A newer Mac Ambervale is available on " + AmbervaleUpdateSite::name() + "."},
    };
    makeUpdating();
    for (const auto& [notes, shown] : cases) {
        releases->release = release(1, notes);
        check(true);
        ASSERT_TRUE(prompt());
        EXPECT_EQ(prompt()->notes, shown);
    }
}

TEST_F(RuntimeUpdateTest, ABuildThatIsNotANumberIsNeverOffered) {
    makeUpdating();
    releases->release = release(1);
    releases->release->build = "next";
    check(true);
    EXPECT_EQ(prompt(), std::nullopt);
    EXPECT_EQ(status(), "You're on the latest (" + onActor([](auto& r) { return r.appVersion(); }) + " build " +
                            std::to_string(onActor([](auto& r) { return r.appBuild(); })) + ").");
}

TEST_F(RuntimeUpdateTest, SkippingStoresOnlyANumericBuildAndAlwaysClosesThePrompt) {
    makeUpdating();
    actor.call([&] {
        runtime->updatePrompt.set(AmbervaleUpdatePrompt{"9", "beta", "", ""});
        runtime->skipUpdate(true);
    });
    EXPECT_FALSE(defaults->has("ambervaleUpdate.skippedBuild"));
    EXPECT_EQ(status(), "");
    EXPECT_EQ(prompt(), std::nullopt);
    actor.call([&] {
        runtime->updatePrompt.set(AmbervaleUpdatePrompt{"9", "+42", "", ""});
        runtime->skipUpdate(true);
    });
    EXPECT_EQ(defaults->integer("ambervaleUpdate.skippedBuild"), 42);
    EXPECT_EQ(status(), "Skipped build 42. You'll be notified for newer builds.");
}

TEST_F(RuntimeUpdateTest, OnlyWebAddressesReachTheBrowser) {
    const std::string page = AmbervaleUpdateSite::downloadPage();
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases{
        {"https://velto.dev/releases/9.1.zip", "https://velto.dev/releases/9.1.zip"},
        {"http://127.0.0.1:8080/r.zip", "http://127.0.0.1:8080/r.zip"},
        {"http://velto.dev/r.zip", page},
        {"file:///etc/passwd", page},
        {"--help", page},
        {std::nullopt, page},
    };
    makeUpdating();
    for (const auto& [address, expected] : cases) {
        const auto before = openedAddresses().size();
        actor.call([&] {
            runtime->updatePrompt.set(address ? std::optional(AmbervaleUpdatePrompt{"9", "9", "", *address})
                                              : std::nullopt);
            runtime->openUpdateDownload();
        });
        ASSERT_TRUE(settle([&](auto&) { return openedAddresses().size() == before + 1; }));
        EXPECT_EQ(openedAddresses().back(), expected);
        EXPECT_EQ(prompt(), std::nullopt);
    }
}

TEST_F(RuntimeUpdateTest, NothingToInstallWhenTheFeedFailsOrNothingIsNewer) {
    makeUpdating();
    releases->failure = "offline";
    run([](AmbervaleRuntime& r) { return r.installUpdate(); });
    EXPECT_EQ(status(), "Nada para atualizar.");
    releases->failure.reset();
    releases->release = release(0);
    run([](AmbervaleRuntime& r) { return r.installUpdate(); });
    EXPECT_EQ(status(), "Nada para atualizar.");
    EXPECT_EQ(updater->stagings, 0);
}

TEST_F(RuntimeUpdateTest, ASecondInstallWhileOneRunsDoesNothing) {
    makeUpdating();
    releases->release = release(3);
    defaults->setInteger("ambervaleUpdate.skippedBuild", releases->release->buildNumber());
    spawn([](AmbervaleRuntime& r) { return r.installUpdate(); });
    ASSERT_TRUE(settle([&](auto&) { return updater->stagings == 1; }));
    EXPECT_EQ(onActor([](auto& r) { return r.updateProgress.value(); }),
              "Baixando 9.1 (build " + releases->release->build + ")…");
    run([](AmbervaleRuntime& r) { return r.installUpdate(); });
    EXPECT_EQ(releases->asks, 1);
    actor.call([&] { clock.advance(10s); });
    ASSERT_TRUE(settle([&](auto& r) { return !r.updateInstalling.value(); }));
    EXPECT_EQ(updater->stagings, 1);
    EXPECT_EQ(updater->launched, std::vector<std::string>{releases->release->build});
    EXPECT_EQ(updater->lines,
              std::vector<std::string>{"app saindo para instalar 9.1 (" + releases->release->build +
                                       "); script vai trocar o bundle"});
    EXPECT_EQ(terminations, 1);
    EXPECT_EQ(count("[update] update staged version=9.1 build=" + releases->release->build + " sha=0123456789ab\n"), 1);
}

TEST_F(RuntimeUpdateTest, AFailedStagingIsShownAndEndsTheInstall) {
    makeUpdating();
    releases->release = release(1);
    updater->stageFailure = "assinatura inválida (x)";
    spawn([](AmbervaleRuntime& r) { return r.installUpdate(); });
    ASSERT_TRUE(settle([&](auto&) { return updater->stagings == 1; }));
    actor.call([&] { clock.advance(10s); });
    ASSERT_TRUE(settle([&](auto& r) { return !r.updateInstalling.value(); }));
    EXPECT_EQ(onActor([](auto& r) { return r.updateError.value(); }), "Atualização recusada: assinatura inválida (x)");
    EXPECT_EQ(onActor([](auto& r) { return r.updateProgress.value(); }), std::nullopt);
    EXPECT_EQ(count("[update] update failed: Atualização recusada: assinatura inválida (x)"), 1);
    EXPECT_TRUE(updater->launched.empty());
    EXPECT_EQ(terminations, 0);
}

}  // namespace
}  // namespace velto::test
