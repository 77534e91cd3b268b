#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace velto {

// The unprivileged system account that teammates' processes run as while the
// host itself runs as root. Root's own user namespace would map the sandbox's
// user to uid 0 outside, and the owner bits of every root-owned file the
// sandbox shows (/etc/shadow, the SSH host keys) would then let a teammate
// read it; under this account they do not. A host that does not run as root
// needs none: its teammates run as its user in a user namespace of their own.
struct TeammateAccount {
    static constexpr const char* kName = "velto-teammate";

    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    // Whether this process made the account (useradd), rather than finding it.
    bool madeNow = false;

    // The account while this process runs as root, found or made once (the
    // answer is kept for the process's life); none otherwise. Throws
    // velto::Error when it can be neither found nor made, or when the name
    // belongs to a privileged user.
    static std::optional<TeammateAccount> forThisHost();

    // The account of that name, made as a system user with a group of its
    // own, no home and no login shell when it is missing.
    static TeammateAccount ensure(const std::string& name);

    // The account of that name when it exists.
    static std::optional<TeammateAccount> lookUp(const std::string& name);
};

}  // namespace velto
