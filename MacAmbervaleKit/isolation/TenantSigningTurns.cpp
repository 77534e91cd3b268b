#include "MacAmbervaleKit/isolation/TenantSigningTurns.hpp"

#include <utility>

namespace velto {

TenantSigningTurns::Turn::Turn(Turn&& other) noexcept
    : turns_(std::exchange(other.turns_, nullptr)), tenantID_(std::move(other.tenantID_)) {}

TenantSigningTurns::Turn::~Turn() {
    if (turns_) turns_->give(tenantID_);
}

std::optional<TenantSigningTurns::Turn> TenantSigningTurns::take(const std::string& tenantID,
                                                                 std::chrono::milliseconds wait) {
    std::unique_lock guard(lock_);
    const bool free = given_.wait_for(guard, wait, [&] { return !taken_.contains(tenantID); });
    if (!free) return std::nullopt;
    taken_.insert(tenantID);
    return Turn(*this, tenantID);
}

void TenantSigningTurns::give(const std::string& tenantID) {
    {
        std::lock_guard guard(lock_);
        taken_.erase(tenantID);
    }
    // Every waiter wakes, as each waits for its own teammate.
    given_.notify_all();
}

}  // namespace velto
