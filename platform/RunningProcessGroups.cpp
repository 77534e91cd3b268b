#include "platform/RunningProcessGroups.hpp"

#include <signal.h>

#include <array>
#include <atomic>

namespace velto {
namespace {

std::array<std::atomic<pid_t>, RunningProcessGroups::capacity> slots{};

static_assert(std::atomic<pid_t>::is_always_lock_free, "the crash handler reads the table");

}  // namespace

int RunningProcessGroups::add(pid_t group) noexcept {
    if (group <= 0) return -1;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        pid_t empty = 0;
        if (slots[i].compare_exchange_strong(empty, group)) return static_cast<int>(i);
    }
    return -1;
}

void RunningProcessGroups::remove(int slot) noexcept {
    if (slot >= 0 && static_cast<std::size_t>(slot) < slots.size()) slots[static_cast<std::size_t>(slot)].store(0);
}

void RunningProcessGroups::signalAll(int signal) noexcept {
    for (auto& slot : slots) {
        const pid_t group = slot.load();
        if (group > 0) ::kill(-group, signal);
    }
}

std::size_t RunningProcessGroups::count() noexcept {
    std::size_t listed = 0;
    for (const auto& slot : slots) listed += slot.load() > 0 ? 1 : 0;
    return listed;
}

}  // namespace velto
