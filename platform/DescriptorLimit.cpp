#include "platform/DescriptorLimit.hpp"


namespace velto {
namespace {

// Set once in main before any thread starts, then only read (also in forked
// children, where nothing else is safe to call).
bool raisedAtStart = false;
rlimit limitAtStart{};

}  // namespace

void DescriptorLimit::raiseToHardLimit() noexcept {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    const rlimit found = limit;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    limitAtStart = found;
    raisedAtStart = true;
}

void DescriptorLimit::restoreInChild() noexcept {
    if (raisedAtStart) ::setrlimit(RLIMIT_NOFILE, &limitAtStart);
}

std::optional<rlimit> DescriptorLimit::foundAtStart() noexcept {
    if (!raisedAtStart) return std::nullopt;
    return limitAtStart;
}

}  // namespace velto
