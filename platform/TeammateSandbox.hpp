#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "protocol/wire/Error.hpp"

namespace velto {

// What one teammate's processes may see of this computer besides the system:
// everything of the owner that is not named here stays out of reach.
struct TeammateConfinement {
    // Whose sandbox it is (the teammate's user id); empty: nobody's, so
    // nothing its processes connect to takes them for a teammate.
    std::string teammate{};
    // The teammate's own tree (Projects, tmp, bin, Signing, Library):
    // read-write, at its own path; its "tmp" is also the sandbox's /tmp.
    std::filesystem::path tenantRoot{};
    // The team's shared folder, read-write at its own path, when there is one.
    std::optional<std::filesystem::path> sharedFolder{};
    // The teammate's HOME: a link to tenantRoot, made inside the sandbox at
    // this path (below /tmp, the tree bound there instead); empty: none.
    std::filesystem::path homeLink{};
    // Folders of the owner's developer tools the teammate's "bin" links point
    // into (node versions, tool chains), shown read-only.
    std::vector<std::filesystem::path> toolFolders{};
};

// The sandbox could not be made; the message names the cause.
class TeammateSandboxError : public Error {
public:
    explicit TeammateSandboxError(const std::string& message) : Error("TeammateSandbox", 1, message) {}
};

// The one sandbox every process started on a teammate's behalf runs in:
// bubblewrap (bwrap) in new user, mount, PID, IPC and UTS namespaces, with
// no capabilities and no further user namespaces, dying with its parent
// unless it runs on a terminal (a shell's terminal ends it). Inside, the
// root is empty and read-only but for the system read-only (/usr, /etc, /opt,
// the /bin /lib /sbin links, dpkg's state, the target of /etc/resolv.conf),
// the confinement's folders, the tenant's tmp as /tmp and /var/tmp, a /proc
// of the sandbox's own PID namespace and a minimal /dev. The owner's home,
// the application folder, /run/user and the host's processes are not there.
// The network is the host's.
//
// A process started in the sandbox keeps its environment and descriptors.
// The host's child is velto-sandbox-exec's relay, which runs bwrap, whose
// first process inside is velto-sandbox-exec's init, which runs the command:
// the relay ends exactly as the command did (its exit code, or death by its
// signal), so callers read the same wait status as without a sandbox. Ending
// the relay ends everything inside. Where the kernel has Landlock's scopes,
// the init also keeps the sandbox from the abstract Unix sockets and
// processes outside it, which the host's network namespace would show.
//
// Thread-safe; bubblewrap is looked for in the host's own PATH (never the
// teammate's), and tried once before its first use, so that a kernel without
// user namespaces is reported as such rather than as a failing command.
// velto-sandbox-exec is looked for beside the host's program.
class TeammateSandbox {
public:
    // How the process is joined to its client: a pseudo-terminal keeps the
    // caller's session (job control on the terminal); pipes get a session
    // of their own inside, so nothing reaches the host's terminal.
    enum class Streams { pipes, terminal };

    // searchPath: where bwrap is looked for (the host's PATH when absent);
    // execProgram: velto-sandbox-exec (beside the host's program when absent).
    explicit TeammateSandbox(std::optional<std::string> searchPath = std::nullopt,
                             std::optional<std::filesystem::path> execProgram = std::nullopt);

    // The shared sandbox, over the host's PATH.
    static TeammateSandbox& shared();

    // The full argv that runs `argv` (argv[0] a path or a name found in the
    // environment's PATH inside) confined, working in `workingDirectory`.
    // Throws TeammateSandboxError when bubblewrap is missing or cannot make
    // its namespaces here.
    std::vector<std::string> confine(const TeammateConfinement& confinement, const std::vector<std::string>& argv,
                                     const std::filesystem::path& workingDirectory, Streams streams);

    // bwrap's options for a confinement, without the program's path and the
    // command: pure apart from reading which system folders exist and where
    // their links point. With an execProgram it is shown inside and runs as
    // the sandbox's first process.
    static std::vector<std::string> options(const TeammateConfinement& confinement,
                                            const std::filesystem::path& workingDirectory, Streams streams,
                                            const std::filesystem::path& execProgram = {});

    // The usable bwrap, tried once; throws TeammateSandboxError otherwise.
    std::filesystem::path program();

    // velto-sandbox-exec; throws TeammateSandboxError when it is missing.
    std::filesystem::path execProgram() const;

    // Whether this kernel lets the sandbox be scoped away from the abstract
    // Unix sockets and processes outside it (Landlock ABI 6).
    static bool scopesAbstractSockets();

    // Whether this process has made any sandbox's command yet (its relays
    // are then among its children).
    static bool hasConfined();

private:
    std::optional<std::string> searchPath_;
    std::optional<std::filesystem::path> execProgram_;
    std::mutex lock_;
    std::set<std::filesystem::path> proven_;
};

}  // namespace velto
