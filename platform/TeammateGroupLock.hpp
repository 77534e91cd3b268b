#pragma once

#include <chrono>
#include <string>

namespace velto {

// The lock a teammate's relays take while they make, limit and join its
// control groups, or leave and remove them, so that one relay never removes
// a group another has made and not yet joined. It is a file in a folder only
// the host's account may enter (owned by it, nothing for group or others),
// so no other account and no sandbox can open the file, let alone hold its
// lock: a folder of the cgroup file system, which every account can open
// and flock, would let anyone stall every teammate's start. Every wait for
// it is bounded; a wait that runs out is a refusal with its reason, never a
// hang. The kernel lets go of the lock with the process, however it ends.
//
// The relay links this file: plain system calls and strings.
class TeammateGroupLock {
public:
    // How long a relay waits for another relay of the same teammate; that
    // one holds the lock for a few writes into the cgroup file system.
    static constexpr std::chrono::milliseconds kLongestWait{5000};

    // Makes `folder` (mode 0700) when missing; answers why it may not hold
    // the locks (not a folder, a link, another owner, open to others), or
    // nothing.
    static std::string prepareFolder(const std::string& folder);

    // Takes the lock of `name` in `folder`, waiting at most `longest`.
    // While it waits, `interrupt` (a descriptor, -1 for none) becoming
    // readable ends the wait too (a signal for the relay).
    TeammateGroupLock(const std::string& folder, const std::string& name, int interrupt = -1,
                      std::chrono::milliseconds longest = kLongestWait);
    ~TeammateGroupLock();
    TeammateGroupLock(const TeammateGroupLock&) = delete;
    TeammateGroupLock& operator=(const TeammateGroupLock&) = delete;

    bool held() const { return fd_ >= 0; }
    // Why the lock is not held: which step, where, and the system's word.
    const std::string& refusal() const { return refusal_; }

private:
    int openFile(const std::string& folder, const std::string& name);
    void wait(const std::string& where, int interrupt, std::chrono::milliseconds longest);

    int fd_ = -1;
    std::string refusal_;
};

}  // namespace velto
