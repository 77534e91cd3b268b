#pragma once

#include "platform/UniqueFd.hpp"

namespace velto {

// A program the host started and does not wait for, held by a descriptor
// that turns readable once the program has ended (its pidfd). The pidfd
// names that one process for good, so a pid the system hands out again
// never passes for it. Without a descriptor (the system gave none) the
// program is not known to run.
class LaunchedProcess {
public:
    LaunchedProcess() = default;
    explicit LaunchedProcess(UniqueFd endsWhenReadable) : fd_(std::move(endsWhenReadable)) {}

    // Whether the program has not ended yet; never blocks.
    bool running() const;

    // The descriptor, for a caller that waits on it; -1 when there is none.
    int pidfd() const { return fd_.get(); }

private:
    UniqueFd fd_;
};

}  // namespace velto
