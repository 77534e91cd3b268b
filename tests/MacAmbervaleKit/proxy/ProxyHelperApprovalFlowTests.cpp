#include "MacAmbervaleKit/proxy/ProxyHelperApprovalFlow.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/FakeProcessRunner.hpp"
#include "support/FakeUserNotifications.hpp"
#include "protocol/proxy/VeltoProxyHelperConstants.hpp"
#include "protocol/wire/AmbervaleFraming.hpp"
#include "ScratchHelperLocations.hpp"
#include "support/ScratchDir.hpp"
#include "support/SocketFolder.hpp"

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

// A bundle inside a folder named "build" may not register, wherever the
// scratch folder lies (the build tree, /tmp or a cache folder), so the rows
// below do not depend on where the checkout is.
fs::path unregistrableBundle(const fs::path& scratch) { return scratch / "build" / "VeltoMacAmbervale.app"; }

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
        // A copy in a build folder may not register: the owner is not asked.
        {"explicit profile awaiting approval, bundle in a build folder", explicitProfile(), true, true,
         "requires_approval",
         "Um administrador aprova o helper com “sudo VeltoProxyHelper --approve <uid>” para aplicar o proxy do sistema.", "p1", true, false},
        {"explicit profile, helper not in this build", explicitProfile(), false, false, "unsupported",
         "Esta versão do Ambervale não inclui o helper de proxy de sistema.", "p1", true, false},
        {"a profile another tenant manages", foreign, true, true, "failed", std::nullopt, std::nullopt, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir scratch;
        test::SocketFolder sockets;
        auto at = test::scratchHelperLocations(scratch.path(), sockets.path());
        at.bundle = unregistrableBundle(scratch.path());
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


// A current helper that answers "status" but hangs up on every other call
// without answering, the way a helper that crashes mid-call looks to the
// host. It records the calls.
class SilentHelper {
public:
    explicit SilentHelper(const fs::path& socket) {
        fs::create_directories(socket.parent_path());
        ::chmod(socket.parent_path().c_str(), 0755);
        sockaddr_un address = test::unixSocketAddress(socket);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0)
            throw std::runtime_error("cannot listen at " + socket.string());
        thread_ = std::thread([this] { serve(); });
    }
    ~SilentHelper() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    void serve() {
        for (int client; (client = ::accept(fd_, nullptr, nullptr)) >= 0; ::close(client)) {
            Bytes buffer;
            std::uint8_t chunk[4096];
            std::optional<Bytes> frame;
            for (ssize_t n; !frame && (n = ::recv(client, chunk, sizeof chunk, 0)) > 0;) {
                buffer.insert(buffer.end(), chunk, chunk + n);
                frame = AmbervaleFraming::nextFrame(buffer);
            }
            if (!frame) continue;
            const auto request = ProxyHelperWire::Request::fromJSON(Json::parse(std::string(frame->begin(), frame->end())));
            {
                std::lock_guard lock(mutex_);
                calls_.push_back(ProxyHelperWire::callName(request.call));
            }
            if (request.call == ProxyHelperWire::Call::status) {
                ProxyHelperReply current{true, "ok", {}, {}, false, {}, VeltoProxyHelperConstants::protocolVersion};
                const auto bytes = AmbervaleFraming::encode(ProxyHelperWire::Response{true, current.encode()});
                (void)!::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            }
        }
    }

    int fd_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

// Everything availability() needs to answer "ready" for account 4242.
AmbervaleProxyHelper::Locations approvedHelper(const fs::path& root, const fs::path& sockets) {
    const auto at = test::scratchHelperLocations(root, sockets);
    const std::vector<std::pair<fs::path, std::string>> files{
        {at.bundle / C::bundleHelperFolder / C::helperName, "helper"},
        {at.bundle / C::bundleUnitFolder / C::socketUnitName, "x"},
        {at.bundle / C::bundleUnitFolder / C::serviceUnitName, "x"},
        {at.requestFile, "uid=4242\n"},
        {at.allowList, "allow-uid 4242\n"},
        {at.approvedHelper, "helper"},
    };
    for (const auto& [file, text] : files) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }
    return at;
}

// The flow over an approved, current helper that hangs up on every apply.
class ProxyHelperReloadFlow : public ::testing::Test {
protected:
    ProxyHelperReloadFlow() {
        git.setFallback([](const ProcessRequest&) { return ProcessResult{}; });
    }

    template <class T>
    T run(boost::asio::awaitable<T> task) {
        boost::asio::io_context context;
        auto future = boost::asio::co_spawn(context, std::move(task), boost::asio::use_future);
        context.run();
        return future.get();
    }

    ScratchDir scratch;
    test::SocketFolder sockets;
    AmbervaleProxyHelper::Locations at = approvedHelper(scratch.path(), sockets.path());
    SilentHelper silent{at.socketPath};
    FakeProcessRunner git;
    ProxyHelperApprovalFlow flow{std::make_shared<AmbervaleProxyHelper>(at, nullptr, [](double) {}), at.bundle, nullptr,
                                 std::make_shared<AmbervaleUserProxy>(scratch.path() / "config", git)};
    ProxyHelperApprovalMemory memory;
};

TEST_F(ProxyHelperReloadFlow, AHelperThatHangsUpIsReloadedOnceAndTheProfileSynchronisedAgain) {
    ProfileCloud cloud(explicitProfile());
    std::vector<std::string> events;
    std::vector<DeviceProxyState> innerStates;
    flow.setReloadObserver(IProxyHelperApproval::ReloadObserver{
        [&](bool running) { events.push_back(running ? "reloading" : "reloaded"); },
        [&]() -> boost::asio::awaitable<void> {
            events.push_back("resync");
            innerStates.push_back((co_await flow.syncProfile("d1", cloud, memory)).state);
        },
    });
    const auto outer = run(flow.syncProfile("d1", cloud, memory)).state;

    EXPECT_EQ(events, (std::vector<std::string>{"reloading", "resync", "reloaded"}));
    // The outer run's version check and apply, the soft reload, the inner
    // run's check and apply (it may not reload again), then the outer run's
    // one retry.
    EXPECT_EQ(silent.calls(),
              (std::vector<std::string>{"status", "setHTTP", "reload", "status", "setHTTP", "setHTTP"}));
    ASSERT_EQ(innerStates.size(), 1u);
    for (const auto& state : {innerStates[0], outer}) {
        EXPECT_EQ(state.systemProxy, "failed");
        ASSERT_TRUE(state.lastError.has_value());
        EXPECT_TRUE(AmbervaleProxyHelper::isCommunicationFailure(*state.lastError)) << *state.lastError;
        EXPECT_EQ(state.profileId, "p1");
    }
    EXPECT_TRUE(memory.helperReloadAttempted);
}

TEST_F(ProxyHelperReloadFlow, AReloadAlreadyRunningReturnsAtOnce) {
    int resyncs = 0;
    std::size_t callsInside = 0;
    flow.setReloadObserver(IProxyHelperApproval::ReloadObserver{
        [](bool) {},
        [&]() -> boost::asio::awaitable<void> {
            ++resyncs;
            const auto before = silent.calls().size();
            co_await flow.reload("ui", memory);
            callsInside += silent.calls().size() - before;
        },
    });
    const std::string reason = "ui";
    run(flow.reload(reason, memory));

    EXPECT_EQ(resyncs, 1);
    EXPECT_EQ(callsInside, 0u);
}

}  // namespace
}  // namespace velto
