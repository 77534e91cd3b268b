#include "platform/ThreadFileIdentity.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "protocol/wire/Error.hpp"

namespace velto {
namespace {

// setfsuid and setfsgid answer the id before the call and take an invalid
// one (-1) as a question.
long fileUser(long uid) { return ::syscall(SYS_setfsuid, uid); }
long fileGroup(long gid) { return ::syscall(SYS_setfsgid, gid); }

}  // namespace

ThreadFileIdentity::ThreadFileIdentity(const std::optional<Identity>& identity) {
    if (!identity) return;
    const int count = ::getgroups(0, nullptr);
    savedGroups_.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
    if (count < 0 || ::getgroups(count, savedGroups_.data()) != count) {
        throw Error("ThreadFileIdentity", errno, std::string("cannot read this thread's groups: ") + std::strerror(errno));
    }
    savedUser_ = static_cast<uid_t>(fileUser(-1));
    savedGroup_ = static_cast<gid_t>(fileGroup(-1));
    active_ = true;
    const bool noGroups = ::syscall(SYS_setgroups, 0, nullptr) == 0;
    fileGroup(identity->gid);
    fileUser(identity->uid);
    if (!noGroups || fileUser(-1) != static_cast<long>(identity->uid) ||
        fileGroup(-1) != static_cast<long>(identity->gid)) {
        restore();
        throw Error("ThreadFileIdentity", EPERM, "cannot take the teammate account's file access on this thread");
    }
}

ThreadFileIdentity::~ThreadFileIdentity() { restore(); }

void ThreadFileIdentity::restore() noexcept {
    if (!active_) return;
    active_ = false;
    fileUser(savedUser_);
    fileGroup(savedGroup_);
    ::syscall(SYS_setgroups, savedGroups_.size(), savedGroups_.data());
}

}  // namespace velto
