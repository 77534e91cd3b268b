#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "MacAmbervaleKit/core/MainActor.hpp"
#include "MacAmbervaleKit/core/Published.hpp"
#include "protocol/wire/JSONText.hpp"

namespace velto {
class AmbervaleAgentServer;
class AmbervaleMediaService;
class RuntimeAgentServer;
}

namespace velto::test {

// A plain blocking TCP client on 127.0.0.1, written against the socket
// interface rather than the host's own framing code. Reads give up after
// 60 s so a broken host fails the test instead of hanging it.
class LoopbackClient {
public:
    // source: the loopback address to connect from (127.0.0.1 unless given).
    explicit LoopbackClient(std::uint16_t port, const char* source = nullptr);
    ~LoopbackClient();
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    void send(std::string_view bytes);
    void sendRequest(const Json& request);
    // One framed reply, parsed; fails the test on a closed connection or a
    // body that is not valid UTF-8 JSON.
    Json readReply();
    // Everything received until the host closes the connection.
    std::string readUntilClosed();
    // Whether bytes are waiting to be read right now.
    bool hasPendingBytes();
    void shutdownWrite();

private:
    std::string readExactly(std::size_t count);
    int fd_ = -1;
};

// A 4-byte big-endian length and the payload.
std::string framed(std::string_view payload);
Json makeRequest(const std::string& method, const std::string& id, const Json& params = nullptr,
                 const Json& pin = nullptr);

// A port on 127.0.0.1 held by a plain listening socket of the test.
class TakenPort {
public:
    TakenPort();
    ~TakenPort();
    TakenPort(const TakenPort&) = delete;
    TakenPort& operator=(const TakenPort&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

// Waits until a value published on the actor satisfies pred; bounded to a
// minute, so a broken host fails the test instead of hanging it.
template <class T, class Pred>
bool waitForPublished(MainActor& actor, Published<T>& published, Pred pred) {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    auto subscription = published.subscribe([&](const T& value) {
        if (!pred(value)) return;
        std::lock_guard lock(mutex);
        done = true;
        changed.notify_all();
    });
    bool result = actor.call([&] { return pred(published.value()); });
    if (!result) {
        std::unique_lock lock(mutex);
        result = changed.wait_for(lock, std::chrono::seconds(60), [&] { return done; });
    }
    actor.call([&] { subscription.cancel(); });
    return result;
}

// The descriptor of this process's socket listening on a TCP port, or -1.
int listeningSocketFor(std::uint16_t port);

// Whether a TCP connect to 127.0.0.1:port is refused.
bool connectionRefused(std::uint16_t port);

// The host's log so far (every line queued before the call is in).
std::string flushedLog();

// Points the agent listener at 127.0.0.1 and accepts exactly `pin` as the
// pairing PIN.
void listenOnLoopback(AmbervaleAgentServer& server, const std::string& pin);
// The same, and every listener beside it on 127.0.0.1 too, all on ports the
// system picks.
void listenOnLoopback(RuntimeAgentServer& host, const std::string& pin);

// Hands the server the media service and input port the host's runtime
// would (the host's own capture and simulator input), neither listening;
// the server holds them. Answers the media service.
std::shared_ptr<AmbervaleMediaService> handHostListeners(AmbervaleAgentServer& server, MainActor& actor);

}  // namespace velto::test
