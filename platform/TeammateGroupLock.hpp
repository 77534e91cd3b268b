#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace velto {

// The lock a teammate's relays take while they make, limit and join its
// control groups, so that a relay joins the group it made or found and
// limited in that same hold (see SandboxCgroup::place). It is a file in a
// folder only the host's account may enter (owned by it, nothing for group
// or others), so no other account and no sandbox can open the file, let
// alone hold its lock: a folder of the cgroup file system, which every
// account can open and flock, would let anyone stall every teammate's start.
// The kernel lets go of the lock with the process, however it ends.
//
// A waiter sleeps in flock(2) itself and is woken the moment the holder lets
// go, so a burst of one teammate's starts takes turns instead of polling
// past each other. Every wait is bounded, by what a holder does rather than
// by how many wait: each holder counts its turn in the file, and a waiter is
// refused only when one and the same turn lasted the whole bound (a holder
// stuck or gone astray), with that reason, never a hang. While the lock
// keeps changing hands, the waiter's turn is coming and it keeps waiting.
//
// The relay links this file: plain system calls and strings.
class TeammateGroupLock {
public:
    // How long one holder may keep the lock before its waiters give up; a
    // holder keeps it for a few writes into the cgroup file system.
    static constexpr std::chrono::milliseconds kLongestWait{5000};

    // Makes `folder` (mode 0700) when missing; answers why it may not hold
    // the locks (not a folder, a link, another owner, open to others), or
    // nothing.
    static std::string prepareFolder(const std::string& folder);

    // Whether the lock of `name` was ever taken in `folder` (its file stays
    // once made), without making it: a relay takes its teammate's lock
    // before it makes the teammate's groups, so a group whose lock is in a
    // host's own folder is one that host's relays made.
    static bool wasTaken(const std::string& folder, const std::string& name);

    // Takes the lock of `name` in `folder`, waiting while the lock changes
    // hands, and at most `longest` for one holder; 0 tries once. While it
    // waits, `interrupt` (a descriptor, -1 for none) becoming readable ends
    // the wait too (a signal for the relay).
    TeammateGroupLock(const std::string& folder, const std::string& name, int interrupt = -1,
                      std::chrono::milliseconds longest = kLongestWait);
    ~TeammateGroupLock();
    TeammateGroupLock(const TeammateGroupLock&) = delete;
    TeammateGroupLock& operator=(const TeammateGroupLock&) = delete;

    bool held() const { return fd_ >= 0; }
    // Not held because another process held it all along (not for a fault).
    bool heldElsewhere() const { return heldElsewhere_; }
    // Why the lock is not held: which step, where, and the system's word.
    const std::string& refusal() const { return refusal_; }

private:
    int openFile(const std::string& folder, const std::string& name);
    void wait(const std::string& where, int interrupt, std::chrono::milliseconds longest);
    bool waitTimed(const std::string& where, int interrupt, std::chrono::milliseconds longest);
    std::uint64_t turn() const;
    void countTurn() const;

    int fd_ = -1;
    bool heldElsewhere_ = false;
    std::string refusal_;
};

}  // namespace velto
