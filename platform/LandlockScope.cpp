#include "platform/LandlockScope.hpp"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

// Debian 12's kernel headers predate scopes: the attribute's third field and
// the scope bits are written out here, with their values from the kernel's
// ABI (include/uapi/linux/landlock.h).
#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#endif
#ifndef SYS_landlock_restrict_self
#define SYS_landlock_restrict_self 446
#endif

namespace velto {
namespace {

constexpr unsigned kCreateRulesetVersion = 1U << 0;
constexpr std::uint64_t kScopeAbstractUnixSocket = 1ULL << 0;
constexpr std::uint64_t kScopeSignal = 1ULL << 1;

struct RulesetAttributes {
    std::uint64_t handledAccessFs;
    std::uint64_t handledAccessNet;
    std::uint64_t scoped;
};

}  // namespace

int LandlockScope::abiVersion() {
    const long version = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
    return version < 0 ? 0 : static_cast<int>(version);
}

int LandlockScope::restrictSelf() {
    const RulesetAttributes attributes{0, 0, kScopeAbstractUnixSocket | kScopeSignal};
    const long ruleset = ::syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0U);
    if (ruleset < 0) return errno;
    int error = 0;
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::syscall(SYS_landlock_restrict_self, static_cast<int>(ruleset), 0U) != 0) {
        error = errno;
    }
    ::close(static_cast<int>(ruleset));
    return error;
}

}  // namespace velto
