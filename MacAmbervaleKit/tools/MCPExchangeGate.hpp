#pragma once

#include <condition_variable>
#include <mutex>
#include <utility>

namespace velto {

// Lets one holder at a time at the MCP sessions: a job on the proxy's thread,
// which waits for its turn, or a call exchanged on its caller's executor,
// which only takes a free gate (an event loop must not wait). Unlike a mutex
// it may be released on another thread than the one that took it, as a
// coroutine may resume elsewhere.
class MCPExchangeGate {
public:
    // The gate while held; an empty hold took nothing.
    class Hold {
    public:
        Hold() = default;
        explicit Hold(MCPExchangeGate& gate) : gate_(&gate) {}
        Hold(Hold&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
        Hold& operator=(Hold&&) = delete;
        ~Hold();
        explicit operator bool() const { return gate_ != nullptr; }

    private:
        MCPExchangeGate* gate_ = nullptr;
    };

    Hold acquire();
    Hold tryAcquire();

private:
    void release();

    std::mutex lock_;
    std::condition_variable freed_;
    bool held_ = false;
};

}  // namespace velto
