// The input channel over a real loopback socket, injecting through the
// recording HID backend: framing, control requests, credentials, device
// checks and acknowledgements.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "MacAmbervaleKit/core/MainActor.hpp"
#include "MacAmbervaleKit/core/PinAttemptLimiter.hpp"
#include "MacAmbervaleKit/device/AmbervaleDeviceCatalog.hpp"
#include "MacAmbervaleKit/device/input/AmbervaleInputServer.hpp"
#include "native/SimulatorIndigoHID.hpp"
#include "platform/RecordingSimulatorHIDBackend.hpp"
#include "protocol/wire/AmbervaleFraming.hpp"
#include "protocol/wire/JSONText.hpp"

namespace velto {
namespace {

using Devices = AmbervaleDeviceCatalog::Devices;

const AmbervaleSimulatorInfo kPhone{"AA-01", "iPhone 15", "Booted", "iOS-17-2"};
const AmbervaleSimulatorInfo kPad{"AA-02", "iPad Air", "Shutdown", "iOS-17-2"};
const AmbervaleSimulatorInfo kLate{"AA-03", "iPhone SE", "Booted", "iOS-17-2"};
const std::string kPIN = "482913";

// A blocking client: frames out, frames in, each read bounded by 10 s.
class Client {
public:
    explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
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
        backend->setDevice(kPhone.udid, true);
        backend->setDevice(kLate.udid, true);
        actor.call([&] {
            catalog = std::make_shared<AmbervaleDeviceCatalog>(
                actor.executor(), SystemClock::shared(),
                [this]() -> boost::asio::awaitable<Devices> { co_return listed; }, Devices{kPhone, kPad});
            server = std::make_shared<AmbervaleInputServer>(actor, 0, hid);
            server->listenHost = "127.0.0.1";
            server->deviceCatalog = catalog;
            server->verifyPIN = [](const std::string& pin) { return pin == kPIN; };
            server->authorizeTicket = [](const std::string&) -> std::string { throw std::runtime_error("ticket_invalid"); };
            server->pinAttempts = std::make_shared<PinAttemptLimiter>(SystemClock::shared(), PinAttemptLimiter::Settings{});
            server->start();
            port = *server->boundPort();
        });
    }
    void TearDown() override {
        actor.call([&] {
            server.reset();
            catalog.reset();
        });
        actor.stop();
    }

    MainActor actor;
    std::shared_ptr<RecordingSimulatorHIDBackend> backend = std::make_shared<RecordingSimulatorHIDBackend>();
    std::shared_ptr<SimulatorIndigoHID> hid = std::make_shared<SimulatorIndigoHID>(backend, SystemClock::shared());
    Devices listed{kPhone, kPad};
    std::shared_ptr<AmbervaleDeviceCatalog> catalog;
    std::shared_ptr<AmbervaleInputServer> server;
    std::uint16_t port = 0;
};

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
    const Json refused = client.request(tap(kPhone.udid));
    EXPECT_EQ(refused["code"], "credential-required");

    Json withPin = tap(kPhone.udid);
    withPin["pin"] = kPIN;
    withPin["seq"] = 1;
    const Json ack = client.request(withPin);
    EXPECT_EQ(ack["type"], "inputAck");
    EXPECT_EQ(ack["applied"], true);
    EXPECT_EQ(ack["path"], "indigo-hid");
    EXPECT_EQ(ack["appliedTotal"], 1);
    EXPECT_EQ(client.request(tap(kPhone.udid))["code"], "credential-required");

    const Json badTicket = client.request(Json{{"type", "inputHello"}, {"ticket", "t"}, {"pin", kPIN}});
    EXPECT_EQ(badTicket["message"], "ticket rejected: ticket_invalid");
    EXPECT_EQ(client.request(Json{{"type", "inputHello"}, {"pin", "000000"}})["code"], "credential-required");
    const Json hello = client.request(Json{{"type", "inputHello"}, {"ticket", ""}, {"pin", kPIN}});
    EXPECT_EQ(hello, (Json{{"type", "inputHello"}, {"ok", true}, {"armed", true}, {"inputPort", port},
                           {"credential", "pin"}, {"message", "connection armed by pairing PIN"}}));
    EXPECT_EQ(client.request(tap(kPhone.udid))["appliedTotal"], 2);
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
    const Json notBooted = client.request(tap(kPad.udid));
    EXPECT_EQ(notBooted["code"], "device-not-booted");
    EXPECT_EQ(notBooted["udid"], kPad.udid);
    const Json unknown = client.request(tap(" zz-09 "));
    EXPECT_EQ(unknown["code"], "unknown-device");
    EXPECT_EQ(unknown["udid"], "zz-09");
    EXPECT_EQ(unknown["bootedDevices"][0]["udid"], kPhone.udid);
    const Json scroll = client.request(Json{{"type", "scroll"}, {"x", 0.5}, {"y", 0.5}, {"udid", kPhone.udid}});
    EXPECT_EQ(scroll["code"], "unsupported-event");

    actor.call([&] { listed = {kPhone, kPad, kLate}; });
    const Json late = client.request(tap(" aa-03"));
    EXPECT_EQ(late["type"], "inputAck");
    EXPECT_EQ(late["udid"], kLate.udid);
}

TEST_F(AmbervaleInputServerTest, RelayedEventsAnswerThroughTheCallbackWithoutACredential) {
    std::promise<Bytes> replied;
    AmbervaleTouchEvent event;
    event.type = "home";
    event.seq = 4;
    actor.call([&] {
        server->applyRelayed(event, kPhone.udid, [&](Bytes bytes) { replied.set_value(std::move(bytes)); });
    });
    Bytes reply = replied.get_future().get();
    const auto payload = AmbervaleFraming::nextFrame(reply);
    ASSERT_TRUE(payload);
    const Json ack = parseJSON(std::string(payload->begin(), payload->end()));
    EXPECT_EQ(ack["seq"], 4);
    EXPECT_EQ(ack["appliedTotal"], 1);
    EXPECT_EQ(backend->messages().front(), "AA-01 button 0 down wait");
}

}  // namespace
}  // namespace velto
