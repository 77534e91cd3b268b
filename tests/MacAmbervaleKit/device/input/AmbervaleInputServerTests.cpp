// The input channel over a real loopback socket, injecting through the
// recording HID backend: framing, control requests, credentials, device
// checks and acknowledgements.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <numeric>
#include <thread>
#include <memory>

#include "MacAmbervaleKit/core/MainActor.hpp"
#include "MacAmbervaleKit/core/PeerProofs.hpp"
#include "MacAmbervaleKit/core/PinAttemptLimiter.hpp"
#include "MacAmbervaleKit/device/AmbervaleDeviceCatalog.hpp"
#include "MacAmbervaleKit/device/IInputSessionEngine.hpp"
#include "MacAmbervaleKit/device/input/AmbervaleInputServer.hpp"
#include "native/SimulatorIndigoHID.hpp"
#include "support/FakeLocalPeers.hpp"
#include "support/RecordingSimulatorHIDBackend.hpp"
#include "protocol/wire/AmbervaleFraming.hpp"
#include "protocol/wire/JSONText.hpp"
#include "support/LogCapture.hpp"

namespace velto {
namespace {

using Devices = AmbervaleDeviceCatalog::Devices;

const AmbervaleSimulatorInfo kInputPhone{"AA-01", "iPhone 15", "Booted", "iOS-17-2"};
const AmbervaleSimulatorInfo kInputPad{"AA-02", "iPad Air", "Shutdown", "iOS-17-2"};
const AmbervaleSimulatorInfo kLate{"AA-03", "iPhone SE", "Booted", "iOS-17-2"};
const std::string kPIN = "482913";

// A blocking client: frames out, frames in, each read bounded by 10 s.
class Client {
public:
    // `from`: the loopback address the client connects from.
    explicit Client(std::uint16_t port, const char* from = nullptr) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        if (from) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, from, &local.sin_addr);
            ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval limit{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { ::close(fd_); }

    bool connected() const { return connected_; }
    void sendRaw(const Bytes& bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
    void send(const Json& json) { sendRaw(AmbervaleFraming::encodeJSON(json)); }
    // The next reply, or null when the connection ended first.
    Json receive() {
        Bytes header = readExactly(4);
        if (header.size() < 4) return nullptr;
        const std::uint32_t length = *AmbervaleFraming::announcedLength(header);
        const Bytes payload = readExactly(length);
        return parseJSON(std::string(payload.begin(), payload.end()));
    }
    Json request(const Json& json) {
        send(json);
        return receive();
    }
    bool closedByServer() {
        char byte = 0;
        return ::recv(fd_, &byte, 1, 0) == 0;
    }

private:
    Bytes readExactly(std::size_t size) {
        Bytes bytes(size);
        std::size_t have = 0;
        while (have < size) {
            const ssize_t got = ::recv(fd_, bytes.data() + have, size - have, 0);
            if (got <= 0) break;
            have += static_cast<std::size_t>(got);
        }
        bytes.resize(have);
        return bytes;
    }

    int fd_;
    bool connected_ = false;
};

Bytes header(std::uint32_t length) {
    return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

Json tap(const std::string& udid) { return Json{{"type", "tap"}, {"x", 0.25}, {"y", 0.5}, {"udid", udid}}; }

class AmbervaleInputServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        actor.start();
        backend->setDevice(kInputPhone.udid, true);
        backend->setDevice(kLate.udid, true);
        actor.call([&] {
            catalog = std::make_shared<AmbervaleDeviceCatalog>(
                actor.executor(), SystemClock::shared(),
                [this]() -> boost::asio::awaitable<Devices> { co_return listed; }, Devices{kInputPhone, kInputPad});
            server = makeServer(SystemClock::shared());
            port = *server->boundPort();
        });
    }
    void TearDown() override {
        actor.call([&] {
            server.reset();
            timedServer.reset();
            catalog.reset();
        });
        actor.stop();
    }

    std::shared_ptr<FakeLocalPeers> localPeers = std::make_shared<FakeLocalPeers>();

    // On the actor: a started server on the fixture's catalog.
    std::shared_ptr<AmbervaleInputServer> makeServer(Clock& clock) {
        auto made = std::make_shared<AmbervaleInputServer>(actor, 0, hid, clock);
        made->listenHost = "127.0.0.1";
        made->deviceCatalog = catalog;
        made->verifyPIN = [](const std::string& pin) { return pin == kPIN; };
        made->authorizeTicket = [](const std::string&) -> std::string { throw std::runtime_error("ticket_invalid"); };
        made->pinAttempts = std::make_shared<PinAttemptLimiter>(SystemClock::shared(), PinAttemptLimiter::Settings{});
        // Loopback addresses stand for other computers unless a test gives
        // one a local party.
        made->peerProofs = std::make_shared<PeerProofs>(SystemClock::shared(), PeerProofs::kLingering, localPeers);
        made->start();
        return made;
    }

    // A server whose route lifetime runs on `manualClock`, with its session
    // lookups counted; answers its port.
    std::uint16_t startTimedServer() {
        return actor.call([&] {
            timedServer = makeServer(manualClock);
            timedServer->sessionLookup = [this](const std::string&) -> std::optional<AmbervaleInputServer::SessionMatch> {
                ++sessionLookups;
                return std::nullopt;
            };
            return *timedServer->boundPort();
        });
    }

    MainActor actor;
    std::shared_ptr<RecordingSimulatorHIDBackend> backend = std::make_shared<RecordingSimulatorHIDBackend>();
    std::shared_ptr<SimulatorIndigoHID> hid = std::make_shared<SimulatorIndigoHID>(backend, SystemClock::shared());
    Devices listed{kInputPhone, kInputPad};
    std::shared_ptr<AmbervaleDeviceCatalog> catalog;
    std::shared_ptr<AmbervaleInputServer> server;
    std::uint16_t port = 0;
    ManualClock manualClock;
    std::shared_ptr<AmbervaleInputServer> timedServer;
    std::atomic<int> sessionLookups{0};
};

Json move(int seq) { return Json{{"type", "move"}, {"x", 0.5}, {"y", 0.5}, {"udid", kInputPhone.udid}, {"seq", seq}}; }

TEST_F(AmbervaleInputServerTest, BadFrameLengthsAreAnsweredAndClosed) {
    for (const std::uint32_t length : {0u, 65537u}) {
        Client client(port);
        ASSERT_TRUE(client.connected());
        client.sendRaw(header(length));
        const Json reply = client.receive();
        EXPECT_EQ(reply["code"], "bad-request");
        EXPECT_EQ(reply["message"], "frame length " + std::to_string(length) +
                                        " outside 1\xE2\x80\xA6" "65536; framing is [4B big-endian length][JSON payload] (max 65536 bytes)");
        EXPECT_TRUE(client.closedByServer());
    }
}

TEST_F(AmbervaleInputServerTest, SplitAndJoinedFramesAreEachHandledOnceInOrder) {
    Client client(port);
    const Bytes ping = AmbervaleFraming::encodeJSON(Json{{"type", "inputPing"}});
    client.sendRaw(Bytes(ping.begin(), ping.begin() + 2));
    client.sendRaw(Bytes(ping.begin() + 2, ping.begin() + 7));
    client.sendRaw(Bytes(ping.begin() + 7, ping.end()));
    EXPECT_EQ(client.receive(), (Json{{"type", "inputPong"}, {"inputPort", port}}));
    Bytes two = AmbervaleFraming::encodeJSON(Json{{"type", "inputInfo"}});
    const Bytes second = AmbervaleFraming::encodeJSON(Json{{"type", "inputPing"}});
    two.insert(two.end(), second.begin(), second.end());
    client.sendRaw(two);
    EXPECT_EQ(client.receive()["type"], "workerCapacity");
    EXPECT_EQ(client.receive()["type"], "inputPong");
}

TEST_F(AmbervaleInputServerTest, PayloadsThatAreNoFrameKeepTheConnection) {
    Client client(port);
    for (const char* payload : {"[1,2]", "\"tap\"", "{}", "{\"x\":1}", "not json"}) {
        client.sendRaw(AmbervaleFraming::frame(std::string_view(payload)));
        const Json reply = client.receive();
        EXPECT_EQ(reply["code"], "bad-request") << payload;
        EXPECT_TRUE(reply["message"].get<std::string>().starts_with("expected a JSON frame")) << payload;
    }
    const Json noEvent = client.request(Json{{"type", "input"}, {"event", "tap"}, {"seq", 7.9}});
    EXPECT_EQ(noEvent["seq"], 7);
    EXPECT_TRUE(noEvent["message"].get<std::string>().starts_with("\"input\" carries no event"));
    EXPECT_EQ(client.request(Json{{"type", "inputPing"}})["type"], "inputPong");
}

TEST_F(AmbervaleInputServerTest, CredentialsArmTheConnectionOrOneEvent) {
    Client client(port);
    const Json refused = client.request(tap(kInputPhone.udid));
    EXPECT_EQ(refused["code"], "credential-required");

    Json withPin = tap(kInputPhone.udid);
    withPin["pin"] = kPIN;
    withPin["seq"] = 1;
    const Json ack = client.request(withPin);
    EXPECT_EQ(ack["type"], "inputAck");
    EXPECT_EQ(ack["applied"], true);
    EXPECT_EQ(ack["path"], "indigo-hid");
    EXPECT_EQ(ack["appliedTotal"], 1);
    EXPECT_EQ(client.request(tap(kInputPhone.udid))["code"], "credential-required");

    const Json badTicket = client.request(Json{{"type", "inputHello"}, {"ticket", "t"}, {"pin", kPIN}});
    EXPECT_EQ(badTicket["message"], "ticket rejected: ticket_invalid");
    EXPECT_EQ(client.request(Json{{"type", "inputHello"}, {"pin", "000000"}})["code"], "credential-required");
    const Json hello = client.request(Json{{"type", "inputHello"}, {"ticket", ""}, {"pin", kPIN}});
    EXPECT_EQ(hello, (Json{{"type", "inputHello"}, {"ok", true}, {"armed", true}, {"inputPort", port},
                           {"credential", "pin"}, {"message", "connection armed by pairing PIN"}}));
    EXPECT_EQ(client.request(tap(kInputPhone.udid))["appliedTotal"], 2);
}

TEST_F(AmbervaleInputServerTest, TheSixthRefusedCredentialClosesTheConnection) {
    Client client(port);
    for (int attempt = 1; attempt <= 5; ++attempt) {
        EXPECT_EQ(client.request(Json{{"type", "inputHello"}, {"pin", "000000"}})["code"], "credential-required");
    }
    EXPECT_EQ(client.request(Json{{"type", "inputHello"}, {"pin", kPIN}})["code"], "credential-required")
        << "the limiter pauses this address after five wrong PINs";
    EXPECT_TRUE(client.closedByServer());
}

TEST_F(AmbervaleInputServerTest, DeviceErrorsNameTheBootedDevices) {
    Client client(port);
    ASSERT_EQ(client.request(Json{{"type", "inputHello"}, {"pin", kPIN}})["armed"], true);
    const Json missing = client.request(Json{{"type", "tap"}, {"x", 0.5}, {"y", 0.5}});
    EXPECT_EQ(missing["code"], "missing-udid");
    EXPECT_EQ(missing["bootedDevices"].size(), 1u);
    EXPECT_EQ(missing["message"], "every event on this channel names its device: add \"udid\". Booted devices: AA-01");
    const Json notBooted = client.request(tap(kInputPad.udid));
    EXPECT_EQ(notBooted["code"], "device-not-booted");
    EXPECT_EQ(notBooted["udid"], kInputPad.udid);
    const Json unknown = client.request(tap(" zz-09 "));
    EXPECT_EQ(unknown["code"], "unknown-device");
    EXPECT_EQ(unknown["udid"], "zz-09");
    EXPECT_EQ(unknown["bootedDevices"][0]["udid"], kInputPhone.udid);
    const Json scroll = client.request(Json{{"type", "scroll"}, {"x", 0.5}, {"y", 0.5}, {"udid", kInputPhone.udid}});
    EXPECT_EQ(scroll["code"], "unsupported-event");

    actor.call([&] { listed = {kInputPhone, kInputPad, kLate}; });
    const Json late = client.request(tap(" aa-03"));
    EXPECT_EQ(late["type"], "inputAck");
    EXPECT_EQ(late["udid"], kLate.udid);
}

// The event for a device booted since the last listing waits for a fresh
// one; the event read after it in the same write must still come second.
TEST_F(AmbervaleInputServerTest, AnEventWaitingForAListingIsNotOvertakenByTheNextOne) {
    Client client(port);
    ASSERT_EQ(client.request(Json{{"type", "inputHello"}, {"pin", kPIN}})["armed"], true);
    actor.call([&] { listed = {kInputPhone, kInputPad, kLate}; });
    Bytes both = AmbervaleFraming::encodeJSON(
        Json{{"type", "move"}, {"x", 0.5}, {"y", 0.5}, {"udid", kLate.udid}, {"seq", 1}});
    const Bytes known = AmbervaleFraming::encodeJSON(
        Json{{"type", "move"}, {"x", 0.5}, {"y", 0.5}, {"udid", kInputPhone.udid}, {"seq", 2}});
    both.insert(both.end(), known.begin(), known.end());
    client.sendRaw(both);
    const Json first = client.receive();
    const Json second = client.receive();
    EXPECT_EQ(first["seq"], 1) << first.dump();
    EXPECT_EQ(first["udid"], kLate.udid);
    EXPECT_EQ(second["seq"], 2) << second.dump();
    EXPECT_EQ(second["appliedTotal"], 2);
}

TEST_F(AmbervaleInputServerTest, AFrameOfTheLargestLengthIsRead) {
    Client client(port);
    const std::string head = R"({"type":"inputPing","padding":")";
    const std::string tail = R"("})";
    const std::string payload = head + std::string(AmbervaleInputServer::kReadSize - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(payload.size(), 65536u);
    client.sendRaw(AmbervaleFraming::frame(std::string_view(payload)));
    EXPECT_EQ(client.receive()["type"], "inputPong");
}

TEST_F(AmbervaleInputServerTest, TheSixtyFifthConnectionIsClosedAndLogged) {
    test::LogCapture log;
    std::vector<std::unique_ptr<Client>> clients;
    // Eight addresses of eight connections each, as one address holds only eight.
    std::vector<std::string> sources;
    for (int n = 0; n < 8; ++n) sources.push_back("127.0.0." + std::to_string(2 + n));
    for (int n = 0; n < 64; ++n) {
        clients.push_back(std::make_unique<Client>(port, sources[n / 8].c_str()));
        ASSERT_EQ(clients.back()->request(Json{{"type", "inputPing"}})["type"], "inputPong") << n;
    }
    Client refused(port, "127.0.0.20");
    EXPECT_TRUE(refused.closedByServer());
    EXPECT_TRUE(log.contains("refused: too many connections"));
    EXPECT_EQ(actor.call([&] { return server->peerCount(); }), 64u);
    EXPECT_EQ(clients.front()->request(Json{{"type", "inputPing"}})["type"], "inputPong");
}

// The timer is the reactor's own, so the test waits for the close itself.
TEST_F(AmbervaleInputServerTest, AClientThatStopsInsideAFrameOrNeverSendsIsClosed) {
    test::LogCapture log;
    actor.call([&] { server->limits.frameTimeout = std::chrono::milliseconds(200); });
    Client betweenFrames(port);
    ASSERT_EQ(betweenFrames.request(Json{{"type", "inputPing"}})["type"], "inputPong");
    const auto start = std::chrono::steady_clock::now();
    Client silent(port);
    Client partial(port);
    Bytes half = header(20);
    half.insert(half.end(), {'{', '"', 't'});
    partial.sendRaw(half);
    EXPECT_TRUE(silent.closedByServer());
    EXPECT_TRUE(partial.closedByServer());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_TRUE(log.contains("closed: no complete frame in time"));
    EXPECT_EQ(betweenFrames.request(Json{{"type", "inputPing"}})["type"], "inputPong")
        << "a client may stay quiet between frames";
}

// Holds the first HID message until the test opens the gate. The backend's
// callback shares the state, so a test that fails early leaves nothing dangling,
// and the gate opens when it goes out of scope so no worker stays blocked.
class FirstMessageGate {
public:
    explicit FirstMessageGate(RecordingSimulatorHIDBackend& backend) {
        backend.onMessage = [state = state_, gate = state_->open.get_future().share()](const std::string&) {
            if (state->first.exchange(false)) {
                state->reached.set_value();
                gate.wait();
            }
        };
    }
    ~FirstMessageGate() { open(); }
    FirstMessageGate(const FirstMessageGate&) = delete;
    FirstMessageGate& operator=(const FirstMessageGate&) = delete;

    void waitUntilReached() { reached_.wait(); }
    void open() {
        if (!opened_.exchange(true)) state_->open.set_value();
    }

private:
    struct State {
        std::atomic<bool> first{true};
        std::promise<void> reached;
        std::promise<void> open;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::future<void> reached_ = state_->reached.get_future();
    std::atomic<bool> opened_{false};
};

TEST_F(AmbervaleInputServerTest, ReadingWaitsWhileTooManyEventsWaitAndNothingIsDroppedOrReordered) {
    FirstMessageGate gate(*backend);
    Client client(port);
    ASSERT_EQ(client.request(Json{{"type", "inputHello"}, {"pin", kPIN}})["armed"], true);
    constexpr int kEvents = 300;
    Bytes burst;
    for (int seq = 1; seq <= kEvents; ++seq) {
        const Bytes frame = AmbervaleFraming::encodeJSON(
            Json{{"type", "move"}, {"x", 0.5}, {"y", 0.5}, {"udid", kInputPhone.udid}, {"seq", seq}});
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    const Bytes ping = AmbervaleFraming::encodeJSON(Json{{"type", "inputPing"}});
    burst.insert(burst.end(), ping.begin(), ping.end());
    ASSERT_LT(burst.size(), AmbervaleInputServer::kReadSize) << "the burst fits one read";
    client.sendRaw(burst);
    gate.waitUntilReached();
    gate.open();

    std::vector<std::int64_t> seqs;
    std::optional<std::size_t> pongAfter;
    while (seqs.size() < kEvents || !pongAfter) {
        const Json reply = client.receive();
        ASSERT_FALSE(reply.is_null());
        if (reply["type"] == "inputPong") {
            pongAfter = seqs.size();
            continue;
        }
        ASSERT_EQ(reply["type"], "inputAck") << reply.dump();
        EXPECT_EQ(reply["appliedTotal"], static_cast<std::int64_t>(seqs.size()) + 1);
        seqs.push_back(reply["seq"].get<std::int64_t>());
    }
    std::vector<std::int64_t> expected(kEvents);
    std::iota(expected.begin(), expected.end(), 1);
    EXPECT_EQ(seqs, expected);
    // 256 events were taken up while the first one was held; the rest of the
    // burst, and the ping behind it, waited for room.
    EXPECT_GE(*pongAfter, static_cast<std::size_t>(kEvents - 256));
}

TEST_F(AmbervaleInputServerTest, TypedTextStopsAtTheNextCharacterOnceItsConnectionCloses) {
    FirstMessageGate gate(*backend);
    std::promise<std::string> applied;
    actor.call([&] { server->onApplied = [&](const std::string&, const std::string& type) { applied.set_value(type); }; });
    {
        Client client(port);
        ASSERT_EQ(client.request(Json{{"type", "inputHello"}, {"pin", kPIN}})["armed"], true);
        client.send(Json{{"type", "typeText"}, {"x", 0}, {"y", 0}, {"text", "abc"}, {"udid", kInputPhone.udid}});
        gate.waitUntilReached();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (actor.call([&] { return server->peerCount(); }) != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_EQ(actor.call([&] { return server->peerCount(); }), 0u) << "the server saw the client go";
    gate.open();
    auto done = applied.get_future();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(done.get(), "typeText");
    EXPECT_EQ(backend->messages(), (std::vector<std::string>{"AA-01 key 7 4 down wait", "AA-01 key 7 4 up wait"}))
        << "only the character under way when the connection closed is finished";
}

TEST_F(AmbervaleInputServerTest, RelayedEventsOfAnAdmittedViewerAnswerThroughTheCallback) {
    std::promise<Bytes> replied;
    AmbervaleTouchEvent event;
    event.type = "home";
    event.seq = 4;
    int viewer = 0;
    actor.call([&] {
        server->applyRelayed(event, kInputPhone.udid, {&viewer, [] { return true; }},
                             [&](Bytes bytes) { replied.set_value(std::move(bytes)); });
    });
    Bytes reply = replied.get_future().get();
    const auto payload = AmbervaleFraming::nextFrame(reply);
    ASSERT_TRUE(payload);
    const Json ack = parseJSON(std::string(payload->begin(), payload->end()));
    EXPECT_EQ(ack["seq"], 4);
    EXPECT_EQ(ack["appliedTotal"], 1);
    EXPECT_EQ(backend->messages().front(), "AA-01 button 0 down wait");
}

// Where an event's device led serves the connection's next events for a
// while, so a stream of moves does not ask the main actor for each one.
TEST_F(AmbervaleInputServerTest, AnEventsRouteServesTheNextEventsForTheSameDeviceForItsLifetime) {
    Client client(startTimedServer());
    ASSERT_EQ(client.request(Json{{"type", "inputHello"}, {"pin", kPIN}})["armed"], true);
    for (int seq = 1; seq <= 3; ++seq) EXPECT_EQ(client.request(move(seq))["seq"], seq);
    EXPECT_EQ(sessionLookups, 1);

    Json otherSpelling = move(4);
    otherSpelling["udid"] = " aa-01 ";
    EXPECT_EQ(client.request(otherSpelling)["udid"], kInputPhone.udid);
    EXPECT_EQ(sessionLookups, 2) << "another udid text is checked again";

    manualClock.advance(AmbervaleInputServer::kRouteLifetime - std::chrono::milliseconds(1));
    EXPECT_EQ(client.request(otherSpelling)["type"], "inputAck");
    EXPECT_EQ(sessionLookups, 2);
    manualClock.advance(std::chrono::milliseconds(1));
    const Json late = client.request(otherSpelling);
    EXPECT_EQ(late["appliedTotal"], 6);
    EXPECT_EQ(sessionLookups, 3) << "a route as old as its lifetime is checked again";
}

// Reading, injecting and acknowledging happen on the connection's reader thread:
// with the main actor held, a move for a device already routed is still
// injected and acknowledged, and a ping answered.
TEST_F(AmbervaleInputServerTest, ARoutedMoveIsAppliedWhileTheMainActorIsBusy) {
    Client client(startTimedServer());
    ASSERT_EQ(client.request(Json{{"type", "inputHello"}, {"pin", kPIN}})["armed"], true);
    ASSERT_EQ(client.request(move(1))["appliedTotal"], 1);

    std::promise<void> release;
    std::promise<void> held;
    actor.post([&held, busy = release.get_future().share()] {
        held.set_value();
        busy.wait();
    });
    struct Release {
        std::promise<void>& promise;
        ~Release() { promise.set_value(); }
    } releaseOnExit{release};
    held.get_future().wait();

    const Json ack = client.request(move(2));
    EXPECT_EQ(ack["type"], "inputAck") << ack.dump();
    EXPECT_EQ(ack["appliedTotal"], 2);
    EXPECT_EQ(client.request(Json{{"type", "inputPing"}})["type"], "inputPong");
    EXPECT_EQ(backend->messages().size(), 3u) << "one press and two moves reached the device";
}

// A tap holds its press on another worker while the connection is still
// read; the move written after it waits for it and comes second.
TEST_F(AmbervaleInputServerTest, AMoveAfterATapWaitsForTheTap) {
    Client client(port);
    ASSERT_EQ(client.request(Json{{"type", "inputHello"}, {"pin", kPIN}})["armed"], true);
    Json first = tap(kInputPhone.udid);
    first["seq"] = 1;
    Bytes both = AmbervaleFraming::encodeJSON(first);
    const Bytes second = AmbervaleFraming::encodeJSON(move(2));
    both.insert(both.end(), second.begin(), second.end());
    client.sendRaw(both);
    EXPECT_EQ(client.receive()["seq"], 1);
    EXPECT_EQ(client.receive()["seq"], 2);
    EXPECT_EQ(backend->messages(), (std::vector<std::string>{"AA-01 pointer 1 0.25 0.5 wait",
                                                             "AA-01 pointer 2 0.25 0.5 wait",
                                                             "AA-01 pointer 1 0.5 0.5 wait",
                                                             "AA-01 pointer 6 0.5 0.5 nowait"}));
}

// The viewer's admission on the media port is the relayed event's
// credential: without it nothing reaches the device, and a flood of one
// viewer waits at most its bound.
TEST_F(AmbervaleInputServerTest, RelayedEventsOfAViewerNoLongerAdmittedOrBeyondItsBoundAreNotApplied) {
    AmbervaleTouchEvent event;
    event.type = "home";
    int refusedViewer = 0;
    int floodingViewer = 0;
    std::atomic<int> replies{0};
    std::promise<void> allAnswered;
    const std::size_t bound = 256;
    actor.call([&] {
        server->applyRelayed(event, kInputPhone.udid, {&refusedViewer, [] { return false; }}, [](Bytes) {});
        server->applyRelayed(event, kInputPhone.udid, {&refusedViewer, {}}, [](Bytes) {});
        for (std::size_t n = 0; n < bound + 100; ++n) {
            server->applyRelayed(event, kInputPhone.udid, {&floodingViewer, [] { return true; }}, [&](Bytes) {
                if (++replies == static_cast<int>(bound)) allAnswered.set_value();
            });
        }
        EXPECT_EQ(server->droppedRelayedEvents(), 100u);
    });
    ASSERT_EQ(allAnswered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(backend->messages().size(), 2 * bound) << "one press and release per admitted event, none refused";
}

TEST_F(AmbervaleInputServerTest, AConnectionThatHasNotProvedItselfInTenSecondsIsClosedAndAnArmedOneStays) {
    const auto timedPort = startTimedServer();
    Client idle(timedPort);
    Client pinging(timedPort);
    Client armed(timedPort);
    ASSERT_EQ(pinging.request(Json{{"type", "inputPing"}})["type"], "inputPong");
    ASSERT_EQ(armed.request(Json{{"type", "inputHello"}, {"pin", kPIN}})["armed"], true);
    ASSERT_TRUE(manualClock.waitForSleepers(3));
    manualClock.advance(std::chrono::milliseconds(9999));
    ASSERT_EQ(pinging.request(Json{{"type", "inputPing"}})["type"], "inputPong");
    manualClock.advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(idle.closedByServer());
    EXPECT_TRUE(pinging.closedByServer()) << "the open requests prove nothing";
    EXPECT_EQ(armed.request(Json{{"type", "inputPing"}})["type"], "inputPong");
}

TEST_F(AmbervaleInputServerTest, OneAddressHoldsEightConnectionsAndAnotherAddressStillGetsIn) {
    std::vector<std::unique_ptr<Client>> held;
    for (int n = 0; n < 8; ++n) {
        held.push_back(std::make_unique<Client>(port, "127.0.0.2"));
        ASSERT_EQ(held.back()->request(Json{{"type", "inputPing"}})["type"], "inputPong");
    }
    Client ninth(port, "127.0.0.2");
    EXPECT_TRUE(ninth.closedByServer());
    Client owner(port);
    EXPECT_EQ(owner.request(Json{{"type", "inputHello"}, {"pin", kPIN}})["armed"], true);
}

// On this computer every process shares 127.0.0.1: a teammate's sandbox,
// whatever loopback addresses it uses, fills only its own eight slots.
TEST_F(AmbervaleInputServerTest, ALocalPartyHoldsEightConnectionsWhateverItsAddressesAndTheOwnerStillGetsIn) {
    localPeers->setParty("127.0.0.2", LocalParty{LocalParty::Kind::teammate, "mate", 1000});
    localPeers->setParty("127.0.0.3", LocalParty{LocalParty::Kind::teammate, "mate", 1000});
    localPeers->setParty("127.0.0.1", LocalParty{LocalParty::Kind::owner, {}, ::geteuid()});
    std::vector<std::unique_ptr<Client>> held;
    for (int n = 0; n < 8; ++n) {
        held.push_back(std::make_unique<Client>(port, n % 2 == 0 ? "127.0.0.2" : "127.0.0.3"));
        ASSERT_EQ(held.back()->request(Json{{"type", "inputPing"}})["type"], "inputPong");
    }
    Client ninth(port, "127.0.0.3");
    EXPECT_TRUE(ninth.closedByServer());
    Client owner(port, "127.0.0.1");
    EXPECT_EQ(owner.request(Json{{"type", "inputHello"}, {"pin", kPIN}})["armed"], true);
}


// A capture session's engine showing one simulator: keeps each event the
// port hands it with whose client sent it.
class SessionEngineRecorder final : public IInputSessionEngine {
public:
    std::optional<std::string> preferredDeviceUDID() const override { return kInputPhone.udid; }
    AmbervaleInputGeometry inputGeometry() const override { return AmbervaleInputGeometry::zero(); }
    void handleTouchEvent(const AmbervaleTouchEvent& event, const std::optional<std::string>& teammate) override {
        events.emplace_back(event.type, teammate);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> events;
};

// What an event handed to a session starts (a screenshot runs the simulator
// tool) runs for whoever's client sent it: the teammate whose ticket armed
// the connection, the teammate whose media viewer relayed it, else the owner.
TEST_F(AmbervaleInputServerTest, AnEventHandedToASessionCarriesTheTeammateWhoseClientSentIt) {
    auto recorder = std::make_shared<SessionEngineRecorder>();
    actor.call([&] {
        server->authorizeTicket = [](const std::string& ticket) -> std::string {
            if (ticket != "alice-ticket") throw std::runtime_error("ticket_invalid");
            return "alice";
        };
        server->sessionLookup = [recorder](const std::string&) -> std::optional<AmbervaleInputServer::SessionMatch> {
            return AmbervaleInputServer::SessionMatch{"sim:" + kInputPhone.udid, recorder};
        };
    });
    const Json screenshot{{"type", "screenshot"}, {"x", 0.5}, {"y", 0.5}, {"udid", kInputPhone.udid}};
    Client teammate(port);
    ASSERT_EQ(teammate.request(Json{{"type", "inputHello"}, {"ticket", "alice-ticket"}})["credential"], "ticket");
    EXPECT_EQ(teammate.request(screenshot)["path"], "session-engine");
    Client owner(port);
    ASSERT_EQ(owner.request(Json{{"type", "inputHello"}, {"pin", kPIN}})["credential"], "pin");
    EXPECT_EQ(owner.request(screenshot)["path"], "session-engine");
    // The teammate's connection proves the PIN too: it speaks for the owner now.
    ASSERT_EQ(teammate.request(Json{{"type", "inputHello"}, {"pin", kPIN}})["credential"], "pin");
    EXPECT_EQ(teammate.request(screenshot)["path"], "session-engine");

    std::promise<Bytes> replied;
    AmbervaleTouchEvent relayed;
    relayed.type = "screenshot";
    int viewer = 0;
    actor.call([&] {
        server->applyRelayed(relayed, kInputPhone.udid, {&viewer, [] { return true; }, "bob"},
                             [&](Bytes bytes) { replied.set_value(std::move(bytes)); });
    });
    replied.get_future().get();
    const auto events = actor.call([&] { return recorder->events; });
    using Event = std::pair<std::string, std::optional<std::string>>;
    EXPECT_EQ(events, (std::vector<Event>{{"screenshot", "alice"},
                                          {"screenshot", std::nullopt},
                                          {"screenshot", std::nullopt},
                                          {"screenshot", "bob"}}));
}

}  // namespace
}  // namespace velto
