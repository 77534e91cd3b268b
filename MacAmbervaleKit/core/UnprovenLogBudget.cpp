#include "MacAmbervaleKit/core/UnprovenLogBudget.hpp"

#include <algorithm>
#include <utility>

namespace velto {

UnprovenLogBudget::UnprovenLogBudget(const Clock& clock, Settings settings)
    : clock_(clock),
      settings_(settings),
      tokens_(settings.burstLines),
      byteTokens_(settings.burstBytes),
      refilledAt_(clock.now()) {}

const std::shared_ptr<UnprovenLogBudget>& UnprovenLogBudget::shared() {
    static const auto instance = std::make_shared<UnprovenLogBudget>(SystemClock::shared(), Settings{});
    return instance;
}

std::optional<std::size_t> UnprovenLogBudget::admit(std::size_t lines, std::size_t bytes) {
    std::lock_guard guard(lock_);
    refill(clock_.now());
    const auto wanted = static_cast<double>(lines);
    const auto wantedBytes = static_cast<double>(bytes);
    if (tokens_ < wanted || byteTokens_ < wantedBytes) {
        heldBack_ += lines;
        return std::nullopt;
    }
    tokens_ -= wanted;
    byteTokens_ -= wantedBytes;
    return std::exchange(heldBack_, 0);
}

std::size_t UnprovenLogBudget::admitAlways(std::size_t lines, std::size_t bytes) {
    std::lock_guard guard(lock_);
    refill(clock_.now());
    tokens_ = std::max(0.0, tokens_ - static_cast<double>(lines));
    byteTokens_ = std::max(0.0, byteTokens_ - static_cast<double>(bytes));
    return std::exchange(heldBack_, 0);
}

void UnprovenLogBudget::refillForTesting() {
    std::lock_guard guard(lock_);
    tokens_ = settings_.burstLines;
    byteTokens_ = settings_.burstBytes;
    refilledAt_ = clock_.now();
    heldBack_ = 0;
}

void UnprovenLogBudget::refill(Clock::TimePoint now) {
    if (now <= refilledAt_) return;
    const double elapsed = std::chrono::duration<double>(now - refilledAt_).count();
    tokens_ = std::min(settings_.burstLines, tokens_ + elapsed * settings_.linesPerSecond);
    byteTokens_ = std::min(settings_.burstBytes, byteTokens_ + elapsed * settings_.bytesPerSecond);
    refilledAt_ = now;
}

}  // namespace velto
