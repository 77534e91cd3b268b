#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace velto {

// One signing call of a teammate at a time. A call takes the teammate's
// turn and holds it to its end; another call of the same teammate waits for
// it, up to a bound, and is refused after that, so what a teammate sends
// never adds up to more than one keychain tool run and a bounded number of
// waiting threads (its calls under way). Other teammates never wait for it.
// Nothing is kept of a teammate with no call under way. Callable from any
// thread.
class TenantSigningTurns {
public:
    // A teammate's turn while it lives.
    class Turn {
    public:
        Turn(Turn&& other) noexcept;
        Turn& operator=(Turn&&) = delete;
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn();

    private:
        friend class TenantSigningTurns;
        Turn(TenantSigningTurns& turns, std::string tenantID) : turns_(&turns), tenantID_(std::move(tenantID)) {}

        TenantSigningTurns* turns_;
        std::string tenantID_;
    };

    // The teammate's turn once no other call holds it; nothing when one
    // still holds it after `wait`.
    std::optional<Turn> take(const std::string& tenantID, std::chrono::milliseconds wait);

private:
    void give(const std::string& tenantID);

    std::mutex lock_;
    std::condition_variable given_;
    std::set<std::string> taken_;
};

}  // namespace velto
