#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/SandboxCgroup.hpp"
#include "platform/TeammateAccount.hpp"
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
    // Folders inside tenantRoot the teammate writes in besides its home and
    // its tmp (Projects, Library's). What the host keeps in the tree (Signing,
    // bin) is not named here.
    std::vector<std::filesystem::path> workFolders{};
};

// The sandbox could not be made; the message names the cause.
class TeammateSandboxError : public Error {
public:
    explicit TeammateSandboxError(const std::string& message) : Error("TeammateSandbox", 1, message) {}
};

// The one sandbox every process started on a teammate's behalf runs in:
// bubblewrap (bwrap) in new mount, PID, IPC and UTS namespaces and a user
// namespace that can make no further ones, with no capabilities, dying with
// its parent unless it runs on a terminal (a shell's terminal ends it).
// Inside, the root is empty and read-only but for the system read-only (/usr,
// /etc, /opt, the /bin /lib /sbin links, dpkg's state, the target of
// /etc/resolv.conf), the confinement's folders, the tenant's tmp as /tmp and
// /var/tmp, a /proc of the sandbox's own PID namespace and a minimal /dev.
// The owner's home, the application folder, /run/user and the host's
// processes are not there. The network is the host's.
//
// Who the processes inside are: a host that is not root runs them as its own
// user, in the user namespace bwrap makes. A host that is root runs them as
// TeammateAccount: bwrap, run by root without a user namespace, makes the
// mounts; the sandbox's init becomes the account (no groups, no
// capabilities, no new privileges) and makes the user namespace itself, one
// that maps the account alone and can make no further ones. The tenant's
// folders are lent to the account first (TeammateFolderAccess).
//
// A process started in the sandbox gets exactly the environment the caller
// hands confine(), and nothing of the host's: the relay and bwrap run outside
// with a fixed environment of their own, in which the command's variables
// ride under names no loader or library reads, and only the init turns them
// back into the command's environment. A variable a client chose
// (LD_PRELOAD, GCONV_PATH, ...) thus never reaches a program that runs
// outside the sandbox.
//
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
    // Where a program on a terminal finds that terminal inside: the minimal
    // /dev has a devpts of its own, without the host's terminals, and shows
    // the one bwrap was started on as its console (what `tty` prints there).
    static constexpr const char* kTerminalInside = "/dev/console";

    // searchPath: where bwrap is looked for (the host's PATH when absent);
    // execProgram: velto-sandbox-exec (beside the host's program when absent).
    explicit TeammateSandbox(std::optional<std::string> searchPath = std::nullopt,
                             std::optional<std::filesystem::path> execProgram = std::nullopt);

    // The shared sandbox, over the host's PATH.
    static TeammateSandbox& shared();

    using Environment = std::map<std::string, std::string>;

    // What the caller starts in place of the command: the relay's argv and
    // the whole environment the relay is started with.
    struct ConfinedCommand {
        std::vector<std::string> argv;
        Environment environment;
    };

    // Runs `argv` (argv[0] a path or a name found in `environment`'s PATH
    // inside) confined, working in `workingDirectory`, with exactly
    // `environment`; started under the name `argv0` when one is given (a
    // login shell's "-zsh"), else under argv[0]. Throws TeammateSandboxError when bubblewrap is missing
    // or cannot make its namespaces here, when a root host has no
    // teammate account or cannot lend it the folders, when the teammate's
    // limits cannot be put on its control groups (SandboxCgroup::prepare),
    // or when the group lock's folder is not the host's alone.
    ConfinedCommand confine(const TeammateConfinement& confinement, const std::vector<std::string>& argv,
                            const Environment& environment, const std::filesystem::path& workingDirectory,
                            Streams streams, const std::string& argv0 = {});

    // bwrap's options for a confinement, without the program's path and the
    // command: pure apart from reading which system folders exist and where
    // their links point. With an execProgram it is shown inside and runs as
    // the sandbox's first process. With an account, bwrap runs as root and
    // leaves the user namespace to the init (kRootOptions).
    static std::vector<std::string> options(const TeammateConfinement& confinement,
                                            const std::filesystem::path& workingDirectory, Streams streams,
                                            const std::filesystem::path& execProgram = {},
                                            const std::optional<TeammateAccount>& account = std::nullopt);

    // The init's arguments before the command: the account to become, the
    // Landlock scope.
    static std::vector<std::string> initOptions(const std::optional<TeammateAccount>& account, bool scope);

    // Whether a program of the host lies, links followed, in the system
    // folders every sandbox shows (/usr, /etc, /opt, ...), where a program
    // under /home, /nix or the tenant's /tmp does not.
    static bool showsSystemProgram(const std::filesystem::path& program);

    // The relay's own environment carrying `environment` for the command.
    static Environment carried(const Environment& environment);

    // The account teammates' processes run as: none unless the host runs as
    // root. Throws TeammateSandboxError when a root host has none.
    static std::optional<TeammateAccount> account();

    // The usable bwrap, tried once; throws TeammateSandboxError otherwise.
    std::filesystem::path program();

    // velto-sandbox-exec; throws TeammateSandboxError when it is missing.
    std::filesystem::path execProgram() const;

    // Whether this kernel lets the sandbox be scoped away from the abstract
    // Unix sockets and processes outside it (Landlock ABI 6).
    static bool scopesAbstractSockets();

    // What each teammate's processes together may take (its control
    // groups' pids.max and memory.max): the host's settings, or
    // defaultLimits() until they are set; 0 asks for no limit of that kind.
    // Read at every confine().
    static constexpr std::uint64_t kDefaultPidsMax = 4096;
    static SandboxCgroup::Limits defaultLimits();  // kDefaultPidsMax, half the memory
    static void setLimits(const SandboxCgroup::Limits& limits);
    static SandboxCgroup::Limits limits();

    // Whether this process has made any sandbox's command yet (its relays
    // are then among its children).
    static bool hasConfined();

    // Where the teammates' group locks lie: "Locks" in the application
    // folder, which only the host's account may enter.
    static std::filesystem::path groupLockFolder();

    // Removes the empty teammate groups that this host's relays left (a
    // relay killed outright cannot leave its own), as the host starts;
    // groups a sandbox still runs in stay, and so do other hosts' groups
    // (those whose lock is not in this host's lock folder). What was removed, kept and not removable.
    static SandboxCgroup::Sweep removeLeftGroups();

private:
    std::optional<std::string> searchPath_;
    std::optional<std::filesystem::path> execProgram_;
    std::mutex lock_;
    std::set<std::filesystem::path> proven_;
};

}  // namespace velto
