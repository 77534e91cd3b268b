#include "MacAmbervaleKit/runtime/RuntimeAgentServer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MacAmbervaleKit/agent/AgentTestSupport.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentServer.hpp"
#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/core/MainActor.hpp"
#include "MacAmbervaleKit/core/PeerProofs.hpp"
#include "MacAmbervaleKit/isolation/DisarmedTeamIsolation.hpp"
#include "MacAmbervaleKit/media/AmbervaleMediaService.hpp"
#include "support/FakeLocalPeers.hpp"
#include "MacAmbervaleKit/media/AmbervaleMediaSessionRouter.hpp"
#include "native/SimulatorIndigoHID.hpp"
#include "support/RecordingSimulatorHIDBackend.hpp"
#include "support/FakeMediaStreamEngine.hpp"
#include "support/FakeTeamIsolation.hpp"
#include "support/TestSupport.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;

// The lines a recording HID backend writes down, as they arrive from the
// workers that send them.
class SentMessages {
public:
    void add(const std::string& line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
        changed_.notify_all();
    }
    // Whether a line starting with `prefix` arrives within a minute.
    bool waitForPrefix(const std::string& prefix) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 60s, [&] {
            for (const auto& line : lines_) {
                if (line.rfind(prefix, 0) == 0) return true;
            }
            return false;
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

class RuntimeAgentServerMediaTests : public ::testing::Test {
protected:
    void SetUp() override {
        AmbervaleFileLogger::setLogsFolderForTesting(logs.path());
        actor.start();
        actor.call([&] {
            host = makeHost(std::make_shared<DisarmedTeamIsolation>());
        });
    }

    void TearDown() override {
        actor.call([&] { host.reset(); });
        actor.stop();
    }

    std::unique_ptr<RuntimeAgentServer> makeHost(std::shared_ptr<ITeamIsolation> isolation) {
        auto made = std::make_unique<RuntimeAgentServer>(actor, projects.path(), 0, "127.0.0.1", nullptr,
                                                         std::move(isolation));
        test::listenOnLoopback(*made, "620417");
        return made;
    }
    AmbervaleAgentServer& server() { return host->server(); }
    AmbervaleMediaService& media() { return host->media(); }

    template <class F>
    auto onActor(F f) {
        return actor.call(std::move(f));
    }

    static AmbervaleTouchEvent event(const std::string& type) {
        AmbervaleTouchEvent made;
        made.type = type;
        return made;
    }

    test::TempDir logs;
    test::TempDir projects;
    MainActor actor;
    std::unique_ptr<RuntimeAgentServer> host;
};

// The host's engines are made before anyone can set another HID layer: the
// seeded one with the media service, others whenever a session starts. A hardware
// button on a simulator goes through the HID layer, so a press sent to each
// engine shows which layer it holds.
TEST_F(RuntimeAgentServerMediaTests, ASimulatorHIDSetLaterReachesTheSeededEngineAndTheEnginesMadeAfter) {
    const std::string seededUDID = "5A1D0C4E-0000-4000-8000-00000000000A";
    const std::string laterUDID = "5A1D0C4E-0000-4000-8000-00000000000B";
    auto backend = std::make_shared<RecordingSimulatorHIDBackend>();
    backend->setDevice(seededUDID, true);
    backend->setDevice(laterUDID, true);
    // A press finishes on a worker after the test has seen it begin.
    auto sent = std::make_shared<SentMessages>();
    backend->onMessage = [sent](const std::string& line) { sent->add(line); };
    onActor([&] { host->setSimulatorHID(std::make_shared<SimulatorIndigoHID>(backend, SystemClock::shared())); });

    const auto seededEngine = onActor([&] { return media().currentEngine(); });
    onActor([&] {
        const auto& engine = seededEngine;
        engine->focusDevice("iPhone 15", seededUDID);
        engine->handleTouchEvent(event("home"));
    });
    EXPECT_TRUE(sent->waitForPrefix(seededUDID + " button")) << "the seeded engine pressed through the new layer";

    auto activated = actor.submit([&]() -> boost::asio::awaitable<MediaSessionRef> {
        co_return co_await media().activateMediaSession(AmbervaleStreamTarget::simulator(laterUDID, "iPhone 15 Pro"));
    });
    ASSERT_EQ(activated.wait_for(60s), std::future_status::ready);
    const MediaSessionRef session = activated.get();
    ASSERT_NE(session.engine, seededEngine) << "the simulator's session has an engine of its own";
    onActor([&] { session.engine->handleTouchEvent(event("home")); });
    EXPECT_TRUE(sent->waitForPrefix(laterUDID + " button")) << "an engine made after the change uses it too";
    onActor([&] { host->stop(); });
}

// The input server writes each reply framed for the input port, while the
// viewer's connection frames what it is given: the media service hands the
// viewer the payload alone, so a viewer reads exactly one frame per reply.
TEST_F(RuntimeAgentServerMediaTests, RelayedForeignInputRepliesReachTheViewerAsOneFrameEach) {
    const std::string foreignUDID = "f0f0f0f0-0000-4000-8000-000000000001";
    auto seeded = std::make_shared<test::FakeMediaStreamEngine>();
    std::promise<void> attached;
    seeded->onAttached = [&attached] { attached.set_value(); };
    onActor([&] {
        auto router = std::make_shared<AmbervaleMediaSessionRouter>(
            actor.executor(), SystemClock::shared(), [] { return std::make_shared<test::FakeMediaStreamEngine>(); });
        media().setMediaRouter(router, seeded);
        host->start();
    });
    // The media port serves only an address that passed the PIN.
    test::LoopbackClient proof(onActor([&] { return *server().boundPort(); }));
    proof.sendRequest(test::makeRequest("ping", "proof", nullptr, "620417"));
    ASSERT_EQ(proof.readReply().value("result", ""), "pong");
    test::LoopbackClient viewer(onActor([&] { return *media().boundMediaPort(); }));
    ASSERT_EQ(attached.get_future().wait_for(60s), std::future_status::ready);

    for (const std::int64_t seq : {41, 42}) {
        onActor([&] {
            AmbervaleTouchEvent tap = event("tap");
            tap.udid = foreignUDID;
            tap.seq = seq;
            ASSERT_TRUE(seeded->foreignInput) << "the router hands foreign input on to the input channel";
            seeded->foreignInput(tap, seeded->viewers.front(), foreignUDID);
        });
        // A reply still wrapped in the input port's frame would not parse
        // as JSON here; a doubled one would come before the next event's.
        const Json reply = viewer.readReply();
        EXPECT_EQ(reply.value("type", ""), "inputError") << reply.dump();
        EXPECT_EQ(reply.value("seq", std::int64_t{0}), seq) << reply.dump();
        EXPECT_EQ(reply.value("udid", ""), foreignUDID) << reply.dump();
    }
    onActor([&] { host->stop(); });
}

// A teammate signs in on the agent port with its ticket; its viewers, from
// the same address, may watch simulators but not the owner's desktop, which
// a team admin's viewer may.
TEST_F(RuntimeAgentServerMediaTests, ATeammatesTicketAdmitsItsViewersToSimulatorsButNotToTheDesktop) {
    const char* member = "127.0.0.6";
    const char* admin = "127.0.0.7";
    auto isolation = std::make_shared<test::FakeTeamIsolation>();
    isolation->addTicket("t-member", {"11111111-2222-3333-4444-555555555555", "member"});
    isolation->addTicket("t-admin", {"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee", "admin"});
    isolation->setArmed(true);
    auto desktop = std::make_shared<test::FakeMediaStreamEngine>(AmbervaleStreamTarget::display(1, "Desktop"));
    std::shared_ptr<test::FakeMediaStreamEngine> simulator;  // made by the router on the actor
    std::promise<void> desktopWatched;
    desktop->onAttached = [&desktopWatched] { desktopWatched.set_value(); };
    onActor([&] {
        host = makeHost(isolation);
        // The two loopback addresses stand for two computers.
        server().gates().setPeerProofs(std::make_shared<PeerProofs>(SystemClock::shared(), PeerProofs::kLingering,
                                                                   std::make_shared<FakeLocalPeers>()));
        auto router = std::make_shared<AmbervaleMediaSessionRouter>(actor.executor(), SystemClock::shared(), [&] {
            simulator = std::make_shared<test::FakeMediaStreamEngine>();
            return simulator;
        });
        media().setMediaRouter(router, desktop);
        host->start();
    });
    const auto [agentPort, mediaPort] =
        onActor([&] { return std::pair{*server().boundPort(), *media().boundMediaPort()}; });
    auto signIn = [&](const char* source, const std::string& ticket) {
        auto client = std::make_unique<test::LoopbackClient>(agentPort, source);
        client->sendRequest(test::makeRequest("session.hello", "hello", {{"ticket", ticket}}));
        EXPECT_EQ(client->readReply()["result"].value("ok", false), true) << source;
        return client;
    };
    const auto memberAgent = signIn(member, "t-member");
    const auto adminAgent = signIn(admin, "t-admin");

    test::LoopbackClient memberAtDesktop(mediaPort, member);
    const Json refused = memberAtDesktop.readReply();
    EXPECT_EQ(refused.value("type", ""), "streamError") << refused.dump();
    EXPECT_EQ(refused.value("code", ""), "unauthenticated") << refused.dump();
    EXPECT_EQ(memberAtDesktop.readUntilClosed(), "") << "a viewer refused at attach is closed after its refusal";
    test::LoopbackClient adminAtDesktop(mediaPort, admin);
    ASSERT_EQ(desktopWatched.get_future().wait_for(60s), std::future_status::ready);
    EXPECT_EQ(onActor([&] { return desktop->viewers.size(); }), 1u) << "the admin's viewer only";

    // The simulator becomes the session new viewers join.
    auto activated = actor.submit([&]() -> boost::asio::awaitable<MediaSessionRef> {
        co_return co_await media().activateMediaSession(
            AmbervaleStreamTarget::simulator("5A1D0C4E-0000-4000-8000-00000000000C", "iPhone 15"));
    });
    ASSERT_EQ(activated.wait_for(60s), std::future_status::ready);
    const MediaSessionRef session = activated.get();
    std::promise<void> simulatorWatched;
    onActor([&] {
        ASSERT_EQ(session.engine, simulator);
        simulator->onAttached = [&simulatorWatched] { simulatorWatched.set_value(); };
    });
    test::LoopbackClient memberAtSimulator(mediaPort, member);
    ASSERT_EQ(simulatorWatched.get_future().wait_for(60s), std::future_status::ready);

    // Asking from there for the desktop's session is refused, and the
    // desktop keeps its one viewer.
    const std::string desktopKey = onActor([&] {
        for (const auto& held : media().mediaRouter().sortedSessions()) {
            if (held.engine == desktop) return held.key;
        }
        return std::string();
    });
    ASSERT_FALSE(desktopKey.empty());
    onActor([&] { simulator->targetRequest(simulator->viewers.front(), desktopKey); });
    const Json moveRefused = memberAtSimulator.readReply();
    EXPECT_EQ(moveRefused.value("type", ""), "streamError") << moveRefused.dump();
    EXPECT_EQ(moveRefused.value("code", ""), "unauthenticated") << moveRefused.dump();
    EXPECT_EQ(onActor([&] { return desktop->viewers.size(); }), 1u);
    onActor([&] { host->stop(); });
}

}  // namespace
}  // namespace velto
