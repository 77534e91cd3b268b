#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

namespace velto {

// While it lives, the calling thread reaches files as another user: its
// file-system user and group become the identity's and its supplementary
// groups none, so every permission check, and the owner of everything made,
// is what a process of that user would get. The host running as root uses it
// for the file work it does in its own process on a teammate's behalf
// (SFTP), which then neither reads root's files nor leaves files of root's in
// the teammate's folders, nor gives one away to root.
//
// Linux keeps these per thread; they are changed with the raw system calls
// (the C library's wrappers would change every thread of the process). Only
// file access changes: the thread keeps its other rights, so the caller takes
// it around file work alone, and opens what lies above the teammate's folders
// (the way to them) before. A thread or process started within the scope
// begins with the identity too. Does nothing without an identity.
class ThreadFileIdentity {
public:
    struct Identity {
        uid_t uid = 0;
        gid_t gid = 0;
    };

    // Throws velto::Error when the thread cannot take the identity.
    explicit ThreadFileIdentity(const std::optional<Identity>& identity);
    ~ThreadFileIdentity();

    ThreadFileIdentity(const ThreadFileIdentity&) = delete;
    ThreadFileIdentity& operator=(const ThreadFileIdentity&) = delete;

private:
    void restore() noexcept;

    bool active_ = false;
    uid_t savedUser_ = 0;
    gid_t savedGroup_ = 0;
    std::vector<gid_t> savedGroups_;
};

}  // namespace velto
