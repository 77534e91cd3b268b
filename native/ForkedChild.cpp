#include "native/ForkedChild.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace velto {

void closeDescriptorsAbove2() noexcept {
    if (::close_range(3, UINT_MAX, 0) == 0) return;
    // Kernels without close_range: close one by one up to the soft limit,
    // bounded so that an unlimited or huge limit does not stall the child.
    rlimit limit{};
    const rlim_t highest = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                               ? std::min<rlim_t>(limit.rlim_cur, 1 << 20)
                               : 65536;
    for (rlim_t fd = 3; fd < highest; ++fd) ::close(static_cast<int>(fd));
}

}  // namespace velto
