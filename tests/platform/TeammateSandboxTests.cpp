#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <future>
#include <latch>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "platform/LandlockScope.hpp"
#include "platform/ProcessRunner.hpp"
#include "platform/SandboxCgroup.hpp"
#include "platform/TeammateGroupLock.hpp"
#include "platform/TeammateSandbox.hpp"
#include "platform/UniqueFd.hpp"
#include "tests/support/ListenerProcesses.hpp"
#include "support/ReadOnlyFolder.hpp"
#include "tests/support/ScratchDir.hpp"

namespace velto::test {
namespace {

namespace fs = std::filesystem;
using Streams = TeammateSandbox::Streams;

struct Mount {
    std::string option;
    std::string source;
    std::string destination;
};

// The options that take a source and a destination, as pairs.
std::vector<Mount> mountsIn(const std::vector<std::string>& options) {
    static const std::set<std::string> twoArguments{"--bind", "--ro-bind", "--dev-bind", "--symlink",
                                                    "--bind-try", "--ro-bind-try", "--dev-bind-try"};
    std::vector<Mount> mounts;
    for (std::size_t at = 0; at + 2 < options.size(); ++at) {
        if (twoArguments.count(options[at])) mounts.push_back({options[at], options[at + 1], options[at + 2]});
    }
    return mounts;
}

bool has(const std::vector<std::string>& options, const std::vector<std::string>& run) {
    return std::search(options.begin(), options.end(), run.begin(), run.end()) != options.end();
}

bool within(const std::string& path, const std::string& folder) {
    return path == folder || path.starts_with(folder + "/");
}

bool isLink(const char* path) {
    struct stat info{};
    return ::lstat(path, &info) == 0 && S_ISLNK(info.st_mode);
}

class TeammateSandboxTests : public ::testing::Test {
protected:
    TeammateSandboxTests() {
        owner_ = dir_.path() / "owner";
        tenant_ = owner_ / ".local/share/VeltoMacAmbervale/Tenants/mate";
        for (const char* folder : {"Projects", "tmp", "bin"}) fs::create_directories(tenant_ / folder);
        fs::create_directories(owner_ / ".nvm/versions/node/v20.0.0/bin");
        fs::create_directories(dir_.path() / "shared");
        std::ofstream(owner_ / "secret.txt") << "owner only\n";
        std::ofstream(owner_ / ".local/share/VeltoMacAmbervale/isolation-tickets.json") << "{}\n";
    }

    TeammateConfinement confinement() const {
        return {.tenantRoot = tenant_,
                .sharedFolder = dir_.path() / "shared",
                .homeLink = owner_ / ".velto/t/mate",
                .toolFolders = {owner_ / ".nvm/versions/node/v20.0.0"},
                .workFolders = {tenant_ / "Projects"}};
    }

    // Why the real bubblewrap cannot run here, if it cannot.
    static std::optional<std::string> unavailable(TeammateSandbox& sandbox) {
        try {
            sandbox.program();
            return std::nullopt;
        } catch (const TeammateSandboxError& error) {
            return error.message();
        }
    }

    ProcessResult runConfined(TeammateSandbox& sandbox, const std::vector<std::string>& command,
                              const fs::path& workingDirectory,
                              const TeammateSandbox::Environment& environment = {{"PATH", "/usr/bin:/bin"}},
                              const std::optional<TeammateConfinement>& confining = std::nullopt) const {
        auto confined = sandbox.confine(confining.value_or(confinement()), command, environment, workingDirectory,
                                        Streams::pipes);
        return ProcessRunner::shared().run(ProcessRequest{.argv = std::move(confined.argv),
                                                          .environment = std::move(confined.environment),
                                                          .timeout = std::chrono::seconds(60)});
    }

    ScratchDir dir_;
    fs::path owner_;
    fs::path tenant_;
};

TEST_F(TeammateSandboxTests, OptionsForEachForm) {
    struct Case {
        Streams streams;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const std::vector<std::string> isolation{"--unshare-user", "--disable-userns", "--unshare-pid",
                                             "--unshare-ipc",  "--unshare-uts",    "--cap-drop", "ALL"};
    // A shell on a terminal keeps its session (job control). Both die with
    // bwrap's parent, the relay: a process of its own, so a parked shell
    // outlives the connection thread that started it.
    const std::vector<Case> cases{
        {Streams::pipes, {"--new-session", "--die-with-parent"}, {}},
        {Streams::terminal, {"--die-with-parent"}, {"--new-session"}},
    };
    for (const auto& c : cases) {
        const auto options = TeammateSandbox::options(confinement(), tenant_ / "Projects", c.streams);
        EXPECT_TRUE(has(options, isolation));
        for (const auto& word : c.present) EXPECT_TRUE(has(options, {word})) << word;
        for (const auto& word : c.absent) EXPECT_FALSE(has(options, {word})) << word;
        EXPECT_TRUE(has(options, {"--proc", "/proc", "--dev", "/dev"}));
        EXPECT_TRUE(has(options, {"--remount-ro", "/", "--chdir", (tenant_ / "Projects").string()}));
        EXPECT_FALSE(has(options, {"--unshare-net"}));
    }
}

// A host run by root: bwrap makes no user namespace (it would map the sandbox
// to root outside); the init becomes the teammate account and makes its own.
// Every folder on the way to a mount point is made 0755 before the mount, as
// bwrap run by root would make it 0700 and the account could not pass it.
TEST_F(TeammateSandboxTests, ARootHostsOptionsLeaveTheUserToTheInitAndOpenTheWay) {
    const TeammateAccount account{.name = TeammateAccount::kName, .uid = 999, .gid = 995};
    const auto options =
        TeammateSandbox::options(confinement(), tenant_ / "Projects", Streams::pipes, "/opt/x/velto-sandbox-exec", account);
    EXPECT_FALSE(has(options, {"--unshare-user"}));
    EXPECT_FALSE(has(options, {"--disable-userns"}));
    EXPECT_TRUE(has(options, {"--unshare-pid", "--unshare-ipc", "--unshare-uts", "--cap-drop", "ALL", "--cap-add",
                              "CAP_SETUID", "--cap-add", "CAP_SETGID"}));
    std::vector<std::string> mountedSoFar;
    std::size_t checked = 0;
    for (std::size_t at = 0; at + 2 < options.size(); ++at) {
        if (options[at] != "--bind" && options[at] != "--ro-bind" && options[at] != "--symlink") continue;
        const fs::path destination = options[at + 2];
        fs::path folder("/");
        for (const auto& step : destination.parent_path().relative_path()) {
            folder /= step;
            const bool insideAMount = std::any_of(mountedSoFar.begin(), mountedSoFar.end(),
                                                  [&](const std::string& m) { return within(folder.string(), m); });
            const std::vector<std::string> made{"--perms", "0755", "--dir", folder.string()};
            const bool madeBefore = std::search(options.begin(), options.begin() + static_cast<long>(at), made.begin(),
                                                made.end()) != options.begin() + static_cast<long>(at);
            EXPECT_TRUE(insideAMount || madeBefore) << folder << " on the way to " << destination;
            ++checked;
        }
        mountedSoFar.push_back(destination.string());
    }
    EXPECT_GT(checked, 5u);
    EXPECT_TRUE(has(options, {"--perms", "0755", "--dir", "/run/velto"}));
    // Below /tmp (a home kept there) the way lies in the tenant's own tmp,
    // and is made there too; inside the tenant's tree nothing is made.
    TeammateConfinement belowTmp{.tenantRoot = tenant_, .homeLink = "/tmp/owner/.velto/t/mate"};
    const auto tmpOptions = TeammateSandbox::options(belowTmp, tenant_, Streams::pipes, {}, account);
    for (const std::string folder : {"/tmp/owner", "/tmp/owner/.velto", "/tmp/owner/.velto/t"}) {
        EXPECT_TRUE(has(tmpOptions, {"--perms", "0755", "--dir", folder})) << folder;
    }
    EXPECT_FALSE(has(tmpOptions, {"--dir", "/tmp"}));
    EXPECT_FALSE(has(tmpOptions, {"--dir", tenant_.string()}));
    EXPECT_EQ(TeammateSandbox::initOptions(account, true),
              (std::vector<std::string>{"--account", "999:995", "--scope"}));
    EXPECT_EQ(TeammateSandbox::initOptions(std::nullopt, false), std::vector<std::string>{});
    // A host that is not root: bwrap's own user namespace, nothing made beforehand.
    EXPECT_FALSE(has(TeammateSandbox::options(confinement(), tenant_, Streams::pipes, "/opt/x/velto-sandbox-exec"),
                     {"--perms"}));
}

// The relay and bwrap run outside the sandbox: the command's variables cross
// them under names no loader reads.
TEST_F(TeammateSandboxTests, TheCommandsEnvironmentCrossesTheRelayUnderNamesOfItsOwn) {
    const auto outside = TeammateSandbox::carried({{"LD_PRELOAD", "/x.so"}, {"A", "b=c"}, {"EMPTY", ""}});
    std::set<std::string> carried;
    for (const auto& [name, value] : outside) {
        if (name == "PATH") continue;
        EXPECT_TRUE(name.starts_with("VELTO_SANDBOX_VAR_")) << name;
        carried.insert(value);
    }
    EXPECT_EQ(carried, (std::set<std::string>{"A=b=c", "EMPTY=", "LD_PRELOAD=/x.so"}));
    EXPECT_EQ(outside.count("LD_PRELOAD"), 0u);
}

// Every folder the sandbox shows, and how: the table of what a teammate sees.
TEST_F(TeammateSandboxTests, ShowsTheTenantTheSharedFolderToolsAndTheSystemOnly) {
    const auto options = TeammateSandbox::options(confinement(), tenant_ / "Projects", Streams::pipes);
    const auto mounts = mountsIn(options);
    struct Expected {
        std::string option;
        std::string source;
        std::string destination;
    };
    const std::string tmp = (tenant_ / "tmp").string();
    const std::vector<Expected> expected{
        {"--bind", tenant_.string(), tenant_.string()},
        {"--bind", tmp, "/tmp"},
        {"--bind", tmp, "/var/tmp"},
        {"--bind", (dir_.path() / "shared").string(), (dir_.path() / "shared").string()},
        {"--ro-bind", (owner_ / ".nvm/versions/node/v20.0.0").string(), (owner_ / ".nvm/versions/node/v20.0.0").string()},
        {"--symlink", tenant_.string(), (owner_ / ".velto/t/mate").string()},
        {"--ro-bind", "/usr", "/usr"},
        {"--ro-bind", "/etc", "/etc"},
    };
    for (const auto& e : expected) {
        const bool found = std::any_of(mounts.begin(), mounts.end(), [&](const Mount& m) {
            return m.option == e.option && m.source == e.source && m.destination == e.destination;
        });
        EXPECT_TRUE(found) << e.option << " " << e.source << " " << e.destination;
    }
    // Nothing else of the owner's is shown, and nothing is shown writable but
    // the teammate's own folders.
    const std::vector<std::string> system{"/usr", "/etc", "/opt", "/bin", "/sbin", "/lib", "/lib32", "/lib64",
                                          "/libx32", "/var/lib/dpkg", "/run"};
    for (const auto& m : mounts) {
        if (m.option == "--symlink") continue;
        const bool ownerFolder = within(m.source, owner_.string());
        if (ownerFolder) {
            EXPECT_TRUE(within(m.source, tenant_.string()) ||
                        within(m.source, (owner_ / ".nvm/versions/node/v20.0.0").string()))
                << m.source;
        }
        if (m.option == "--bind") {
            EXPECT_TRUE(within(m.source, tenant_.string()) || m.source == (dir_.path() / "shared").string())
                << m.source;
        } else if (!ownerFolder) {
            EXPECT_TRUE(std::any_of(system.begin(), system.end(), [&](const std::string& s) {
                return within(m.source, s);
            })) << m.source;
        }
    }
    // The merged /usr layout's links are made again as links.
    for (const char* link : {"/bin", "/lib", "/sbin"}) {
        if (!isLink(link)) continue;
        EXPECT_TRUE(std::any_of(mounts.begin(), mounts.end(), [&](const Mount& m) {
            return m.option == "--symlink" && m.destination == link &&
                   m.source == fs::read_symlink(link).string();
        })) << link;
    }
}

TEST_F(TeammateSandboxTests, WithoutASharedFolderOrHomeLinkNeitherIsShown) {
    TeammateConfinement bare{.tenantRoot = tenant_};
    const auto mounts = mountsIn(TeammateSandbox::options(bare, tenant_, Streams::terminal));
    for (const auto& m : mounts) {
        EXPECT_NE(m.source, (dir_.path() / "shared").string());
        EXPECT_FALSE(m.option == "--symlink" && within(m.destination, owner_.string())) << m.destination;
    }
}

// A home link below /tmp would be made inside the tenant's tmp, where it
// stays: there the tree is bound at the link's path, so the next sandbox
// starts too.
TEST_F(TeammateSandboxTests, AHomeLinkBelowTmpIsShownAsTheTreeItself) {
    for (const std::string link : {"/tmp/owner/.velto/t/mate", "/var/tmp/h/.velto/t/mate"}) {
        TeammateConfinement below{.tenantRoot = tenant_, .homeLink = link};
        const auto mounts = mountsIn(TeammateSandbox::options(below, tenant_, Streams::pipes));
        EXPECT_TRUE(std::any_of(mounts.begin(), mounts.end(), [&](const Mount& m) {
            return m.option == "--bind" && m.source == tenant_.string() && m.destination == link;
        })) << link;
        EXPECT_FALSE(std::any_of(mounts.begin(), mounts.end(), [&](const Mount& m) {
            return m.option == "--symlink" && m.destination == link;
        })) << link;
    }
}

TEST_F(TeammateSandboxTests, MissingBubblewrapIsNamedAsTheCause) {
    TeammateSandbox sandbox((dir_.path() / "empty-bin").string());
    try {
        sandbox.confine(confinement(), {"/bin/true"}, {}, tenant_, Streams::pipes);
        FAIL() << "confined without bwrap";
    } catch (const TeammateSandboxError& error) {
        EXPECT_EQ(error.message(), "teammate sandbox unavailable: bubblewrap (bwrap) is not installed or not in PATH");
    }
}

TEST_F(TeammateSandboxTests, ABubblewrapThatCannotMakeNamespacesIsNamedAsTheCause) {
    const fs::path bin = dir_.path() / "refusing-bin";
    fs::create_directories(bin);
    std::ofstream(bin / "bwrap") << "#!/bin/sh\necho 'bwrap: No permissions to create new namespace' >&2\nexit 1\n";
    fs::permissions(bin / "bwrap", fs::perms::owner_all);
    TeammateSandbox sandbox(bin.string());
    try {
        sandbox.confine(confinement(), {"/bin/true"}, {}, tenant_, Streams::pipes);
        FAIL() << "confined with a refusing bwrap";
    } catch (const TeammateSandboxError& error) {
        EXPECT_EQ(error.message(),
                  "teammate sandbox unavailable: bwrap cannot create its namespaces (user namespaces may be off): "
                  "bwrap: No permissions to create new namespace");
    }
}

// The real bubblewrap: what a confined command can and cannot do.
TEST_F(TeammateSandboxTests, AConfinedCommandReachesOnlyTheTeammatesFolders) {
    TeammateSandbox sandbox;
    if (auto reason = unavailable(sandbox)) GTEST_SKIP() << *reason;
    const std::string owner = owner_.string();
    struct Case {
        std::string command;
        bool succeeds;
    };
    const std::vector<Case> cases{
        {"cat " + owner + "/secret.txt", false},
        {"ls " + owner + "/.local/share/VeltoMacAmbervale/isolation-tickets.json", false},
        {"echo x > " + owner + "/planted", false},
        {"mkdir " + owner + "/.local/share/VeltoMacAmbervale/planted", false},
        {"echo x > /usr/planted", false},
        {"echo work > Projects-file && cat Projects-file", true},
        {"echo t > /tmp/t && test -f " + tenant_.string() + "/tmp/t", true},
        {"test -d " + owner + "/.nvm/versions/node/v20.0.0/bin", true},
        {"touch " + owner + "/.nvm/versions/node/v20.0.0/planted", false},
        {"echo s > " + (dir_.path() / "shared").string() + "/s", true},
        {"test \"$(readlink " + owner + "/.velto/t/mate)\" = " + tenant_.string(), true},
        {"kill -0 " + std::to_string(::getpid()), false},
        {"test -e /proc/" + std::to_string(::getpid()) + "/environ", false},
        {"tr '\\0' ' ' < /proc/1/cmdline | grep -q '^/run/velto/sandbox-exec init'", true},
        {"ls /run/user", false},
        {"test ! -e " + (dir_.path() / "owner-outside").string(), true},
    };
    for (const auto& c : cases) {
        const auto result = runConfined(sandbox, {"/bin/bash", "-c", c.command}, tenant_ / "Projects");
        EXPECT_EQ(result.succeeded(), c.succeeds) << c.command << "\n" << result.standardError;
    }
    EXPECT_FALSE(fs::exists(owner_ / "planted"));
    EXPECT_TRUE(fs::exists(tenant_ / "Projects/Projects-file"));
}

// The command sees exactly the environment it was given, and only it: a
// loader variable acts on the command alone, not on the relay, bwrap or the
// init (each would warn about the missing library once).
TEST_F(TeammateSandboxTests, TheCommandGetsExactlyItsEnvironmentAndNothingOutsideActsOnIt) {
    TeammateSandbox sandbox;
    if (auto reason = unavailable(sandbox)) GTEST_SKIP() << *reason;
    const TeammateSandbox::Environment given{{"PATH", "/usr/bin:/bin"},
                                             {"LANG", "C.UTF-8"},
                                             {"ODD", "a=b\nsecond line"},
                                             {"EMPTY", ""},
                                             {"LD_PRELOAD", "/nonexistent/velto-preload-probe.so"}};
    const auto result = runConfined(sandbox, {"env", "-0"}, tenant_, given);
    ASSERT_TRUE(result.succeeded()) << result.standardError;
    TeammateSandbox::Environment seen;
    std::size_t start = 0;
    for (std::size_t end; (end = result.standardOutput.find('\0', start)) != std::string::npos; start = end + 1) {
        const std::string entry = result.standardOutput.substr(start, end - start);
        seen[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
    }
    EXPECT_EQ(seen, given);
    std::size_t warnings = 0;
    for (std::size_t at = 0; (at = result.standardError.find("velto-preload-probe.so", at)) != std::string::npos; ++at) {
        ++warnings;
    }
    EXPECT_EQ(warnings, 1u) << result.standardError;
}

// The host as root: the command runs as the teammate account, with no
// capabilities, no way to a user namespace and none of root's files, and
// still writes in the teammate's folders, as the account.
TEST_F(TeammateSandboxTests, ARootHostsTeammateRunsAsTheAccountWithoutRootsFiles) {
    if (::geteuid() != 0) GTEST_SKIP() << "the host does not run as root here";
    TeammateSandbox sandbox;
    if (auto reason = unavailable(sandbox)) GTEST_SKIP() << *reason;
    const auto account = TeammateSandbox::account();
    ASSERT_TRUE(account.has_value());
    const fs::path rootOnly = tenant_ / "Projects" / "root-only";
    std::ofstream(rootOnly) << "root's own\n";
    fs::permissions(rootOnly, fs::perms::owner_read | fs::perms::owner_write);
    const std::string uid = std::to_string(account->uid);
    struct Case {
        std::string command;
        bool succeeds;
    };
    std::vector<Case> cases{
        {"test \"$(id -u)\" = " + uid + " && test \"$(id -G)\" = " + std::to_string(account->gid), true},
        {"cat /etc/shadow", false},
        {"cat " + rootOnly.string(), false},
        {"unshare -U true", false},
        {"grep -E '^Cap(Inh|Prm|Eff|Bnd|Amb):' /proc/self/status | grep -v -q '\\s0000000000000000$'", false},
        {"grep -q '^NoNewPrivs:\\s*1$' /proc/self/status", true},
        {"echo mine > written && test -O written", true},
        {"echo t > /tmp/account-t && test -O /tmp/account-t", true},
        {"echo h > ../.history && test -O ../.history", true},
        {"mv ../bin ../bin-moved", false},
        {"cat /proc/1/environ", false},
    };
    for (const char* key : {"/etc/ssh/ssh_host_ed25519_key", "/etc/ssh/ssh_host_rsa_key"}) {
        if (fs::exists(key)) cases.push_back({std::string("cat ") + key, false});
    }
    for (const auto& c : cases) {
        const auto result = runConfined(sandbox, {"/bin/bash", "-c", c.command}, tenant_ / "Projects");
        EXPECT_EQ(result.succeeded(), c.succeeds) << c.command << "\n" << result.standardError;
    }
    struct stat info{};
    ASSERT_EQ(::stat((tenant_ / "Projects" / "written").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, account->uid);
    EXPECT_TRUE(fs::is_directory(tenant_ / "bin"));
}

// Whatever account the sandbox runs as, it ends with its relay: the relay
// ends with the host's process group or the connection that started it, and
// a sandbox left behind would keep running the teammate's commands (and keep
// the host's pipes open). On a root host the init's change of user once
// cleared the signal it was to get when its parent died.
TEST_F(TeammateSandboxTests, ASandboxEndsWithItsRelay) {
    TeammateSandbox sandbox;
    if (auto reason = unavailable(sandbox)) GTEST_SKIP() << *reason;
    auto confined = sandbox.confine(confinement(), {"/bin/sh", "-c", "echo ready; exec sleep 1000"},
                                    {{"PATH", "/usr/bin:/bin"}}, tenant_, Streams::pipes);
    test::SpawnedChild relay(confined.argv, confined.environment);
    ASSERT_EQ(relay.readLine(), "ready");
    ASSERT_EQ(::kill(relay.pid(), SIGKILL), 0);
    // The limit only detects a sandbox that stays.
    EXPECT_TRUE(relay.outputEndsWithin(std::chrono::seconds(60)));
}

// The v2 group a process is in, as the kernel names it.
fs::path unifiedGroupOf(pid_t pid) { return SandboxCgroup::folderOf(pid); }

// Whether `group` is empty now: "populated 0" in its cgroup.events, or the
// group gone (a relay removes its group once it has left it last).
bool groupEmptyOrGone(const fs::path& group) {
    const UniqueFd events(::open((group / "cgroup.events").c_str(), O_RDONLY | O_CLOEXEC));
    if (!events) return errno == ENOENT;
    char text[256] = {};
    if (::pread(events.get(), text, sizeof text - 1, 0) < 0) return errno == ENODEV;
    return std::strstr(text, "populated 0") != nullptr;
}

// Waits for the kernel to report `group` empty or removed. The events come
// through inotify: a change of cgroup.events, and a removal in the group's
// parent, which the file system reports itself. The kernel sends at most one
// notice of cgroup.events per ten milliseconds and holds back the next;
// when the relay left its group and removed it within that time, the held
// notice died with the group and nothing woke a poll on the file (a run
// under load waited out its whole limit). The limit only ends a run in
// which the group never empties.
bool emptiesWithin(const fs::path& group, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!watch) return false;
    // Watched before the first look, so nothing between the look and the wait is missed.
    if (::inotify_add_watch(watch.get(), group.parent_path().c_str(), IN_DELETE | IN_ONLYDIR) < 0 ||
        ::inotify_add_watch(watch.get(), (group / "cgroup.events").c_str(), IN_MODIFY) < 0) {
        return errno == ENOENT;
    }
    while (!groupEmptyOrGone(group)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd entry{watch.get(), POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
        char drained[4096];
        while (::read(watch.get(), drained, sizeof drained) > 0) {
        }
    }
    return true;
}

// A host that ends without a word (kill -9, a crash) takes its sandboxes
// along: the relay watches it, and once it is gone nothing of the sandbox
// runs on and the teammate's group is empty. The "host" here is a shell
// that started the relay as its own child.
TEST_F(TeammateSandboxTests, AHostKilledOutrightTakesItsSandboxAlong) {
    TeammateSandbox sandbox;
    if (auto reason = unavailable(sandbox)) GTEST_SKIP() << *reason;
    auto confining = confinement();
    confining.teammate = "killed-host-" + std::to_string(::getpid());
    auto confined = sandbox.confine(confining, {"/bin/sh", "-c", "echo ready; exec sleep 1000"},
                                    {{"PATH", "/usr/bin:/bin"}}, tenant_, Streams::pipes);
    std::vector<std::string> host{"/bin/sh", "-c", "\"$@\" & wait", "host"};
    host.insert(host.end(), confined.argv.begin(), confined.argv.end());
    test::SpawnedChild hostProcess(host, confined.environment);
    ASSERT_EQ(hostProcess.readLine(), "ready");
    const fs::path own = unifiedGroupOf(0);
    const fs::path group = own.empty() ? fs::path() : own / SandboxCgroup::folderName(confining.teammate);
    const bool grouped = !group.empty() && fs::exists(group / "cgroup.procs");
    if (grouped) {
        EXPECT_FALSE(SandboxCgroup::processesIn(group).empty()) << "the sandbox runs in its group";
    }

    ASSERT_EQ(::kill(hostProcess.pid(), SIGKILL), 0);
    // Every holder of the command's output, the command itself included,
    // has ended once the output closes.
    EXPECT_TRUE(hostProcess.outputEndsWithin(std::chrono::seconds(60))) << "the sandbox outlived its host";
    if (grouped) {
        EXPECT_TRUE(emptiesWithin(group, std::chrono::seconds(60))) << "a process of the sandbox stayed in its group";
        EXPECT_TRUE(SandboxCgroup::processesIn(group).empty());
        std::error_code ignored;
        fs::remove(group, ignored);
    }
}

// The v2 group of `pid`, then its v1 groups that hold `controller`.
std::vector<fs::path> groupFoldersOf(pid_t pid, const std::string& controller) {
    std::vector<fs::path> folders{SandboxCgroup::folderOf(pid)};
    std::ifstream groups("/proc/" + std::to_string(pid) + "/cgroup");
    std::string line;
    while (std::getline(groups, line)) {
        const auto first = line.find(':');
        const auto second = line.find(':', first + 1);
        const std::string controllers = line.substr(first + 1, second - first - 1);
        if (controllers.empty() || ("," + controllers + ",").find("," + controller + ",") == std::string::npos) {
            continue;
        }
        folders.push_back(fs::path("/sys/fs/cgroup") / controllers / line.substr(second + 2));
    }
    return folders;
}

// The values of `file` (pids.max, memory.max, memory.limit_in_bytes) in
// pid's groups.
std::set<std::string> limitValuesOf(pid_t pid, const std::string& controller, const std::string& file) {
    std::set<std::string> values;
    for (const auto& folder : groupFoldersOf(pid, controller)) {
        std::ifstream limit(folder / file);
        std::string value;
        if (std::getline(limit, value)) values.insert(value);
    }
    return values;
}

// One teammate's sandboxes share its limits: a fork bomb stops at pids.max
// (the processes it could start, counted with the sandbox's own relay, bwrap
// and init), and its group carries the memory limit too.
TEST_F(TeammateSandboxTests, AForkBombStopsAtItsTeammatesProcessLimit) {
    TeammateSandbox sandbox;
    if (auto reason = unavailable(sandbox)) GTEST_SKIP() << *reason;
    constexpr std::uint64_t kPids = 40;
    constexpr std::uint64_t kMemory = std::uint64_t{768} << 20;
    const auto before = TeammateSandbox::limits();
    TeammateSandbox::setLimits({.pids = kPids, .memoryBytes = kMemory});
    auto confining = confinement();
    confining.teammate = "fork-bomb-" + std::to_string(::getpid());
    if (auto reason = SandboxCgroup::prepare(confining.teammate, {.pids = kPids, .memoryBytes = kMemory})) {
        GTEST_SKIP() << *reason;
    }
    const std::string bomb =
        "import os, signal, sys\n"
        "started = 0\n"
        "while started < 1000:\n"
        "    try:\n"
        "        if os.fork() == 0:\n"
        "            signal.pause()\n"
        "            os._exit(0)\n"
        "    except OSError:\n"
        "        break\n"
        "    started += 1\n"
        "print(started, flush=True)\n"
        "signal.pause()\n";
    auto confined = sandbox.confine(confining, {"/usr/bin/python3", "-c", bomb}, {{"PATH", "/usr/bin:/bin"}},
                                    tenant_, Streams::pipes);
    TeammateSandbox::setLimits(before);
    test::SpawnedChild relay(confined.argv, confined.environment);
    const std::string started = relay.readLine();
    ASSERT_FALSE(started.empty()) << "the bomb never stopped";
    EXPECT_TRUE(limitValuesOf(relay.pid(), "pids", "pids.max").contains(std::to_string(kPids)))
        << "the group carries no process limit";
    EXPECT_LT(std::stoul(started), kPids) << "the bomb went past the teammate's limit";
    EXPECT_GT(std::stoul(started), kPids / 2) << "the sandbox could start no processes at all";
    const auto memory = limitValuesOf(relay.pid(), "memory", "memory.max");
    const auto legacyMemory = limitValuesOf(relay.pid(), "memory", "memory.limit_in_bytes");
    EXPECT_TRUE(memory.contains(std::to_string(kMemory)) || legacyMemory.contains(std::to_string(kMemory)))
        << "the group carries no memory limit";
    // This process, outside the group, still starts processes.
    EXPECT_EQ(ProcessRunner::shared().run(ProcessRequest{.argv = {"/bin/true"}}).exitCode, 0);

    // The groups made for this test's own teammate go with it.
    auto groups = groupFoldersOf(relay.pid(), "pids");
    const auto memoryGroups = groupFoldersOf(relay.pid(), "memory");
    groups.insert(groups.end(), memoryGroups.begin(), memoryGroups.end());
    ::kill(relay.pid(), SIGKILL);
    EXPECT_TRUE(relay.outputEndsWithin(std::chrono::seconds(60)));
    relay.reap();
    for (const auto& group : groups) {
        if (group.filename().string().starts_with(SandboxCgroup::kPrefix)) ::rmdir(group.c_str());
    }
}

// The group that holds `controller` in a process's /proc/<pid>/cgroup text:
// its v1 line, or the v2 line where no v1 hierarchy has the controller.
std::string groupHolding(const std::string& cgroupText, const std::string& controller) {
    std::istringstream lines(cgroupText);
    std::string line;
    std::string unified;
    while (std::getline(lines, line)) {
        const auto first = line.find(':');
        const auto second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        if (controllers.empty()) {
            unified = line.substr(second + 1);
        } else if (("," + controllers + ",").find("," + controller + ",") != std::string::npos) {
            return line.substr(second + 1);
        }
    }
    return unified;
}

// Plays the teammate's other sandboxes ending, over and over: it removes the
// teammate's groups whenever they are empty, without the teammate's group
// lock as every relay does when it leaves, and counts the removals it sees.
class GroupRemover {
public:
    explicit GroupRemover(std::vector<fs::path> groups) : groups_(std::move(groups)), thread_([this] { run(); }) {}
    ~GroupRemover() {
        stop_ = true;
        thread_.join();
    }
    GroupRemover(const GroupRemover&) = delete;
    GroupRemover& operator=(const GroupRemover&) = delete;

    std::size_t removed() const { return removed_; }

private:
    // A group seen and then gone counts too: the relay that left it last
    // removed it.
    void run() {
        std::vector<bool> seen(groups_.size(), false);
        while (!stop_) {
            for (std::size_t at = 0; at < groups_.size(); ++at) {
                const bool exists = ::access(groups_[at].c_str(), F_OK) == 0;
                if ((exists && ::rmdir(groups_[at].c_str()) == 0) || (!exists && seen[at])) {
                    ++removed_;
                    seen[at] = false;
                } else if (exists) {
                    seen[at] = true;
                }
            }
        }
    }

    std::vector<fs::path> groups_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> removed_{0};
    std::thread thread_;
};

// The teammate's groups a sandbox started from this process would run in.
std::vector<fs::path> teammateGroups(const std::string& teammate) {
    const std::string name = SandboxCgroup::folderName(teammate);
    std::set<fs::path> groups;
    for (const char* controller : {"pids", "memory"}) {
        for (const auto& folder : groupFoldersOf(::getpid(), controller)) {
            if (!folder.empty()) groups.insert(folder / name);
        }
    }
    return {groups.begin(), groups.end()};
}

// Sandboxes of one teammate start, several at a time, while its groups keep
// being removed as its other sandboxes end: each one still runs inside the
// teammate's groups, under its limits, as its own /proc/self/cgroup reads
// from inside. A relay makes, limits and joins a group in one hold of the
// teammate's lock, and makes it again whenever it finds it gone, so a group
// removed between its mkdir and its join costs it a new start, never a
// sandbox outside its group or a refusal.
TEST_F(TeammateSandboxTests, SandboxesStartedWhileTheTeammatesGroupsAreRemovedAllRunInsideThem) {
    TeammateSandbox sandbox;
    if (auto reason = unavailable(sandbox)) GTEST_SKIP() << *reason;
    auto confining = confinement();
    confining.teammate = "churn-" + std::to_string(::getpid());
    const SandboxCgroup::Limits limits{.pids = 256, .memoryBytes = std::uint64_t{1} << 30};
    if (auto reason = SandboxCgroup::prepare(confining.teammate, limits)) GTEST_SKIP() << *reason;
    const auto before = TeammateSandbox::limits();
    TeammateSandbox::setLimits(limits);
    const std::string name = SandboxCgroup::folderName(confining.teammate);
    std::vector<std::string> outputs;
    std::size_t removed = 0;
    {
        GroupRemover remover(teammateGroups(confining.teammate));
        constexpr int kWaves = 6;
        constexpr int kAtOnce = 6;
        for (int wave = 0; wave < kWaves; ++wave) {
            std::vector<std::future<ProcessResult>> runs;
            for (int at = 0; at < kAtOnce; ++at) {
                runs.push_back(std::async(std::launch::async, [&] {
                    return runConfined(sandbox, {"/bin/cat", "/proc/self/cgroup"}, tenant_, {{"PATH", "/usr/bin:/bin"}},
                                       confining);
                }));
            }
            for (auto& run : runs) {
                const auto result = run.get();
                EXPECT_TRUE(result.succeeded()) << result.standardError;
                outputs.push_back(result.standardOutput);
            }
        }
        removed = remover.removed();
    }
    TeammateSandbox::setLimits(before);
    for (const auto& output : outputs) {
        for (const char* controller : {"pids", "memory"}) {
            const std::string group = groupHolding(output, controller);
            EXPECT_TRUE(group.ends_with("/" + name)) << controller << " group " << group << " in\n" << output;
        }
    }
    EXPECT_GT(removed, 0u) << "the groups were never removed between sandboxes";
    for (const auto& group : teammateGroups(confining.teammate)) ::rmdir(group.c_str());
}

// Plays the teammate's sandboxes starting and ending, over and over: its
// groups are made, then removed again once empty, as relays make them and
// the last one leaving removes them.
class GroupCycler {
public:
    explicit GroupCycler(std::vector<fs::path> groups) : groups_(std::move(groups)), thread_([this] { run(); }) {}
    ~GroupCycler() {
        stop_ = true;
        thread_.join();
    }
    GroupCycler(const GroupCycler&) = delete;
    GroupCycler& operator=(const GroupCycler&) = delete;

    std::size_t cycles() const { return cycles_; }

private:
    void run() {
        while (!stop_) {
            for (const auto& group : groups_) ::mkdir(group.c_str(), 0755);
            for (const auto& group : groups_) ::rmdir(group.c_str());
            ++cycles_;
        }
    }

    std::vector<fs::path> groups_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> cycles_{0};
    std::thread thread_;
};

// The host's check before each start holds while the teammate's groups come
// and go as its other sandboxes start and end: it takes no lock, so a group
// it found may be gone by the time it looks at its files, and that is no
// cause to refuse (it was refused as "cannot write ... No such file or
// directory" and the host then refused every start of every teammate).
TEST_F(TeammateSandboxTests, TheHostsCheckHoldsWhileTheTeammatesGroupsComeAndGo) {
    if (::geteuid() != 0) GTEST_SKIP() << "making the teammate's groups needs root here";
    const std::string teammate = "check-" + std::to_string(::getpid());
    const SandboxCgroup::Limits limits{.pids = 256, .memoryBytes = std::uint64_t{1} << 30};
    if (auto reason = SandboxCgroup::prepare(teammate, limits)) GTEST_SKIP() << *reason;
    const auto groups = teammateGroups(teammate);
    if (groups.empty()) GTEST_SKIP() << "no control group file system here";
    std::vector<std::string> refusals;
    std::size_t cycles = 0;
    {
        GroupCycler cycler(groups);
        for (int check = 0; check < 3000 || cycler.cycles() < 100; ++check) {
            if (auto refusal = SandboxCgroup::prepare(teammate, limits)) refusals.push_back(*refusal);
        }
        cycles = cycler.cycles();
    }
    EXPECT_TRUE(refusals.empty()) << refusals.size() << " checks refused, the first: " << refusals.front();
    EXPECT_GE(cycles, 100u);
    for (const auto& group : groups) ::rmdir(group.c_str());
}

// A burst of one teammate's starts at one instant: every relay waits its
// turn for the teammate's lock (each holds it for a few writes, all of them
// together for longer than a lone holder may), makes or finds the groups
// its siblings keep removing as they end, and runs its command in them.
TEST_F(TeammateSandboxTests, ABurstOfOneTeammatesStartsAllRun) {
    TeammateSandbox sandbox;
    if (auto reason = unavailable(sandbox)) GTEST_SKIP() << *reason;
    auto confining = confinement();
    confining.teammate = "burst-" + std::to_string(::getpid());
    const SandboxCgroup::Limits limits{.pids = 4096, .memoryBytes = std::uint64_t{1} << 30};
    if (auto reason = SandboxCgroup::prepare(confining.teammate, limits)) GTEST_SKIP() << *reason;
    const auto before = TeammateSandbox::limits();
    TeammateSandbox::setLimits(limits);
    constexpr int kStarts = 128;
    std::vector<TeammateSandbox::ConfinedCommand> relays;
    for (int at = 0; at < kStarts; ++at) {
        relays.push_back(sandbox.confine(confining, {"/bin/cat", "/proc/self/cgroup"}, {{"PATH", "/usr/bin:/bin"}},
                                         tenant_, Streams::pipes));
    }
    TeammateSandbox::setLimits(before);
    std::latch together(kStarts);
    std::vector<std::future<ProcessResult>> runs;
    for (const auto& relay : relays) {
        runs.push_back(std::async(std::launch::async, [&relay, &together] {
            together.arrive_and_wait();
            return ProcessRunner::shared().run(ProcessRequest{
                .argv = relay.argv, .environment = relay.environment, .timeout = std::chrono::seconds(300)});
        }));
    }
    const std::string name = SandboxCgroup::folderName(confining.teammate);
    std::vector<std::string> failures;
    for (auto& run : runs) {
        const auto result = run.get();
        const bool inside = groupHolding(result.standardOutput, "pids").ends_with("/" + name);
        if (!result.succeeded() || !inside) failures.push_back(result.standardError + result.standardOutput);
    }
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kStarts << " failed, the first: " << failures.front();
    for (const auto& group : teammateGroups(confining.teammate)) ::rmdir(group.c_str());
}

// Every cgroup file system mounted here, bound onto itself read-only: in the
// calling thread's private mount namespace, nothing can be made, limited or
// joined. Answers why not, or nothing.
std::string cgroupMountsReadOnly() {
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    std::vector<std::string> points;
    while (std::getline(mounts, line)) {
        const auto separator = line.find(" - ");
        if (separator == std::string::npos) continue;
        const std::string type = line.substr(separator + 3, line.find(' ', separator + 3) - separator - 3);
        if (type != "cgroup" && type != "cgroup2") continue;
        std::istringstream fields(line);
        std::string field;
        for (int at = 0; at < 5; ++at) fields >> field;
        points.push_back(field);
    }
    if (points.empty()) return "no cgroup file system is mounted";
    for (const auto& point : points) {
        if (auto why = readonlyfolder::bindReadOnly(point); !why.empty()) return why;
    }
    return {};
}

// Where the teammate's limits cannot be put on its sandbox, nothing of the
// command runs and the reason names the step and the system's word: the
// host's check refuses before it starts anything, and a relay started
// anyway refuses on its error stream with 127 before bwrap. A host told to
// ask for no limits (0) runs the command without them.
TEST_F(TeammateSandboxTests, ASandboxThatCannotBePutUnderItsLimitsDoesNotStart) {
    TeammateSandbox sandbox;
    if (auto reason = unavailable(sandbox)) GTEST_SKIP() << *reason;
    if (::geteuid() != 0) GTEST_SKIP() << "read-only cgroup mounts need root (a private mount namespace)";
    auto confining = confinement();
    confining.teammate = "refused-" + std::to_string(::getpid());
    const SandboxCgroup::Limits limits{.pids = 64, .memoryBytes = std::uint64_t{1} << 30};
    if (auto reason = SandboxCgroup::prepare(confining.teammate, limits)) GTEST_SKIP() << *reason;
    const auto before = TeammateSandbox::limits();
    const fs::path marker = tenant_ / "tmp/ran";
    const std::vector<std::string> command{"/bin/sh", "-c", "echo ran > /tmp/ran"};
    const TeammateSandbox::Environment environment{{"PATH", "/usr/bin:/bin"}};
    TeammateSandbox::setLimits(limits);
    const auto relay = sandbox.confine(confining, command, environment, tenant_, Streams::pipes);
    const std::string refusal = "the teammate's limits cannot be put on its sandbox: ";
    const std::string why = inPrivateMountNamespace(cgroupMountsReadOnly, [&] {
        try {
            sandbox.confine(confining, command, environment, tenant_, Streams::pipes);
            ADD_FAILURE() << "the host started a sandbox it could not limit";
        } catch (const TeammateSandboxError& error) {
            EXPECT_NE(error.message().find("teammate sandbox unavailable: " + refusal), std::string::npos)
                << error.message();
            EXPECT_NE(error.message().find(std::strerror(EROFS)), std::string::npos) << error.message();
        }
        const auto started = ProcessRunner::shared().run(ProcessRequest{
            .argv = relay.argv, .environment = relay.environment, .timeout = std::chrono::seconds(60)});
        EXPECT_EQ(started.exitCode, 127);
        EXPECT_NE(started.standardError.find("velto-sandbox-exec: teammate sandbox unavailable: " + refusal),
                  std::string::npos)
            << started.standardError;
        EXPECT_NE(started.standardError.find(std::strerror(EROFS)), std::string::npos) << started.standardError;
        EXPECT_FALSE(fs::exists(marker)) << "the command ran";

        TeammateSandbox::setLimits({});
        const auto unlimited = runConfined(sandbox, command, tenant_, environment, confining);
        EXPECT_TRUE(unlimited.succeeded()) << unlimited.standardError;
        EXPECT_TRUE(fs::exists(marker)) << "with no limits asked for, the command runs";
    });
    TeammateSandbox::setLimits(before);
    for (const auto& group : teammateGroups(confining.teammate)) ::rmdir(group.c_str());
    if (!why.empty()) GTEST_SKIP() << why;
}

// A confined command ends, for whoever waits for it, exactly as the same
// command unconfined: a death by a signal stays one (bwrap alone would make
// it 128 + the signal), and an exit code of 137 stays an exit code.
TEST_F(TeammateSandboxTests, ACommandEndsAsItWouldUnconfined) {
    TeammateSandbox sandbox;
    if (auto reason = unavailable(sandbox)) GTEST_SKIP() << *reason;
    struct Case {
        std::string command;
        std::optional<int> signal;
        int exitCode;
    };
    const std::vector<Case> cases{
        {"exit 3", std::nullopt, 3},
        {"exit 137", std::nullopt, 137},
        {"kill -9 $$", SIGKILL, 0},
        {"kill -TERM $$", SIGTERM, 0},
        {"kill -HUP $$", SIGHUP, 0},
    };
    for (const auto& c : cases) {
        const std::vector<std::string> command{"/bin/bash", "-c", c.command};
        const auto unconfined = ProcessRunner::shared().run(ProcessRequest{.argv = command});
        const auto confined = runConfined(sandbox, command, tenant_);
        EXPECT_EQ(unconfined.terminationSignal, c.signal) << c.command;
        EXPECT_EQ(confined.terminationSignal, c.signal) << c.command << "\n" << confined.standardError;
        if (!c.signal) {
            EXPECT_EQ(unconfined.exitCode, c.exitCode) << c.command;
            EXPECT_EQ(confined.exitCode, c.exitCode) << c.command << "\n" << confined.standardError;
        }
        EXPECT_FALSE(confined.timedOut) << c.command;
    }
}

// The status comes through a pipe the sandbox's init writes; a process inside
// can reach that pipe too, so the relay takes only a well-formed report of
// an ending, and otherwise bwrap's own status.
TEST_F(TeammateSandboxTests, AForgedStatusReportEndsTheRelayNoWorseThanBubblewrap) {
    TeammateSandbox sandbox;
    if (auto reason = unavailable(sandbox)) GTEST_SKIP() << *reason;
    struct Case {
        std::string written;
        std::optional<int> signal;
        int exitCode;
    };
    // 0x137f: stopped by SIGSTOP, which must not leave the caller waiting.
    const std::vector<Case> cases{
        {"status 4991\\n", std::nullopt, 5},
        {"garbage", std::nullopt, 5},
        {"status 9\\nstatus 2", std::nullopt, 5},
    };
    for (const auto& c : cases) {
        const std::vector<std::string> command{
            "/bin/bash", "-c", "printf '" + c.written + "' > /proc/1/fd/3; exit 5"};
        const auto confined = runConfined(sandbox, command, tenant_);
        EXPECT_EQ(confined.terminationSignal, c.signal) << c.written << "\n" << confined.standardError;
        EXPECT_EQ(confined.exitCode, c.exitCode) << c.written << "\n" << confined.standardError;
    }
}

// The host's network namespace shows abstract Unix sockets to everyone; where
// the kernel can scope them, the owner's stay out of the sandbox's reach while
// the sandbox's own processes still reach each other's.
TEST_F(TeammateSandboxTests, TheOwnersAbstractSocketsAreOutOfReach) {
    TeammateSandbox sandbox;
    if (auto reason = unavailable(sandbox)) GTEST_SKIP() << *reason;
    if (!TeammateSandbox::scopesAbstractSockets()) {
        GTEST_SKIP() << "this kernel has no Landlock scopes (ABI " << LandlockScope::abiVersion() << ", "
                     << LandlockScope::kScopesABI << " needed)";
    }
    const std::string name = "velto-owner-" + std::to_string(::getpid());
    UniqueFd owner(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    ASSERT_EQ(::bind(owner.get(), reinterpret_cast<sockaddr*>(&address), length), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(owner.get(), 8), 0);

    const std::string connect =
        "import socket,sys\n"
        "s=socket.socket(socket.AF_UNIX)\n"
        "s.connect('\\0'+sys.argv[1])\n";
    const std::string among =
        "import socket,os\n"
        "name='\\0velto-inside-%d'%os.getpid()\n"
        "l=socket.socket(socket.AF_UNIX); l.bind(name); l.listen(1)\n"
        "if os.fork()==0:\n"
        "    c=socket.socket(socket.AF_UNIX); c.connect(name); c.sendall(b'hi'); os._exit(0)\n"
        "a,_=l.accept(); print(a.recv(2).decode()); os.wait()\n";
    struct Case {
        std::string what;
        std::vector<std::string> command;
        bool succeeds;
        std::string output;
    };
    const std::vector<Case> cases{
        {"the owner's socket", {"/usr/bin/python3", "-c", connect, name}, false, "PermissionError"},
        {"a socket of the sandbox's own", {"/usr/bin/python3", "-c", among}, true, "hi\n"},
    };
    for (const auto& c : cases) {
        const auto result = runConfined(sandbox, c.command, tenant_);
        EXPECT_EQ(result.succeeded(), c.succeeds) << c.what << "\n" << result.standardError;
        const std::string& said = c.succeeds ? result.standardOutput : result.standardError;
        EXPECT_NE(said.find(c.output), std::string::npos) << c.what << "\n" << said;
    }
    // The same connection from outside the sandbox works: the refusal is the scope's.
    const auto outside = ProcessRunner::shared().run(
        ProcessRequest{.argv = {"/usr/bin/python3", "-c", connect, name}, .timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(outside.succeeded()) << outside.standardError;
}

// Whether a group named `name` is left in any parent of this process's
// teammate groups; the first one found.
std::optional<fs::path> groupLeft(const std::string& name) {
    for (const auto& parent : SandboxCgroup::teammateParents()) {
        if (fs::exists(fs::path(parent) / name)) return fs::path(parent) / name;
    }
    return std::nullopt;
}

// What another account does to stall teammates: it opens every folder under
// /sys/fs/cgroup it can (and the host's lock folder and lock, which it
// cannot) and holds flock on each, then waits to be ended. It says how many
// it holds.
constexpr const char* kForeignLocker = R"(
import fcntl, os, signal, sys
held = []
def hold(path):
    try:
        fd = os.open(path, os.O_RDONLY)
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        held.append(fd)
    except OSError:
        pass
for top, folders, files in os.walk('/sys/fs/cgroup'):
    hold(top)
for path in sys.argv[1:]:
    hold(path)
print('held', len(held), flush=True)
signal.pause()
)";

// Another local account that holds every lock it can take stalls no
// teammate: a sandbox under its limits starts and ends while that account
// still holds them all. (On a cgroup folder, any account could hold the
// lock that every relay and the host's own check waited for, without end.)
TEST_F(TeammateSandboxTests, AnotherAccountHoldingEveryLockItCanTakeStallsNoSandbox) {
    TeammateSandbox sandbox;
    if (auto reason = unavailable(sandbox)) GTEST_SKIP() << *reason;
    if (::geteuid() != 0) GTEST_SKIP() << "another account's process needs root to start";
    auto confining = confinement();
    confining.teammate = "foreign-lock-" + std::to_string(::getpid());
    const SandboxCgroup::Limits limits{.pids = 256, .memoryBytes = std::uint64_t{1} << 30};
    if (auto reason = SandboxCgroup::prepare(confining.teammate, limits)) GTEST_SKIP() << *reason;
    const std::string name = SandboxCgroup::folderName(confining.teammate);
    const fs::path locks = TeammateSandbox::groupLockFolder();
    auto holder = std::make_unique<test::SpawnedChild>(std::vector<std::string>{
        "/usr/bin/setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups", "/usr/bin/python3", "-c",
        kForeignLocker, locks.string(), (locks / name).string(), locks.parent_path().string()});
    const std::string said = holder->readLine();
    ASSERT_TRUE(said.starts_with("held ")) << said;
    EXPECT_GT(std::stoul(said.substr(5)), 0u) << "the other account took no lock at all";

    const auto before = TeammateSandbox::limits();
    TeammateSandbox::setLimits(limits);
    auto run = std::async(std::launch::async, [&] {
        return runConfined(sandbox, {"/bin/cat", "/proc/self/cgroup"}, tenant_, {{"PATH", "/usr/bin:/bin"}},
                           confining);
    });
    // The limit only ends a run that waits on the other account's locks.
    const bool finished = run.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    const bool stillHeld = holder->isRunning();
    holder.reset();
    const auto result = run.get();
    TeammateSandbox::setLimits(before);
    EXPECT_TRUE(finished) << "the sandbox waited on another account's lock";
    EXPECT_TRUE(stillHeld) << "the other account let go before the sandbox ended";
    EXPECT_TRUE(result.succeeded()) << result.standardError;
    EXPECT_NE(groupHolding(result.standardOutput, "pids").find(name), std::string::npos) << result.standardOutput;
    for (const auto& group : teammateGroups(confining.teammate)) ::rmdir(group.c_str());
}

// A relay that cannot start bwrap (here fork fails: its teammate's pids.max
// of 1 counts the relay itself) says why and leaves no group behind; the
// host's own check before it made none.
TEST_F(TeammateSandboxTests, ARelayWhoseForkFailsLeavesNoGroup) {
    TeammateSandbox sandbox;
    if (auto reason = unavailable(sandbox)) GTEST_SKIP() << *reason;
    auto confining = confinement();
    confining.teammate = "fork-fails-" + std::to_string(::getpid());
    const SandboxCgroup::Limits limits{.pids = 1, .memoryBytes = 0};
    if (auto reason = SandboxCgroup::prepare(confining.teammate, limits)) GTEST_SKIP() << *reason;
    const std::string name = SandboxCgroup::folderName(confining.teammate);
    EXPECT_EQ(groupLeft(name), std::nullopt) << "the host's check made a group nobody joins";
    const auto before = TeammateSandbox::limits();
    TeammateSandbox::setLimits(limits);
    const auto relay = sandbox.confine(confining, {"/bin/true"}, {{"PATH", "/usr/bin:/bin"}}, tenant_, Streams::pipes);
    TeammateSandbox::setLimits(before);
    EXPECT_EQ(groupLeft(name), std::nullopt) << "the host's check made a group nobody joins";
    const auto result = ProcessRunner::shared().run(ProcessRequest{
        .argv = relay.argv, .environment = relay.environment, .timeout = std::chrono::seconds(60)});
    EXPECT_EQ(result.exitCode, 127);
    EXPECT_NE(result.standardError.find(std::string("velto-sandbox-exec: fork: ") + std::strerror(EAGAIN)),
              std::string::npos)
        << result.standardError;
    const auto left = groupLeft(name);
    EXPECT_EQ(left, std::nullopt) << "the relay left " << left.value_or("");
    if (left) ::rmdir(left->c_str());
}

// A relay told to end (the call's time-out, a closed connection, a hang-up)
// ends its sandbox, leaves and removes its groups, and only then ends as
// that signal ends a process.
TEST_F(TeammateSandboxTests, ARelayEndedBySignalLeavesNoGroup) {
    TeammateSandbox sandbox;
    if (auto reason = unavailable(sandbox)) GTEST_SKIP() << *reason;
    const SandboxCgroup::Limits limits{.pids = 256, .memoryBytes = std::uint64_t{1} << 30};
    const auto before = TeammateSandbox::limits();
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        auto confining = confinement();
        confining.teammate = "signalled-" + std::to_string(::getpid()) + "-" + std::to_string(signal);
        if (auto reason = SandboxCgroup::prepare(confining.teammate, limits)) GTEST_SKIP() << *reason;
        TeammateSandbox::setLimits(limits);
        auto confined = sandbox.confine(confining, {"/bin/sh", "-c", "echo ready; exec sleep 1000"},
                                        {{"PATH", "/usr/bin:/bin"}}, tenant_, Streams::pipes);
        TeammateSandbox::setLimits(before);
        test::SpawnedChild relay(confined.argv, confined.environment);
        ASSERT_EQ(relay.readLine(), "ready") << strsignal(signal);
        const std::string name = SandboxCgroup::folderName(confining.teammate);
        const bool grouped = groupLeft(name).has_value();
        ASSERT_EQ(::kill(relay.pid(), signal), 0);
        EXPECT_TRUE(relay.outputEndsWithin(std::chrono::seconds(60))) << "the sandbox outlived its relay";
        const int status = relay.reap();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << strsignal(signal) << ": " << status;
        const auto left = groupLeft(name);
        EXPECT_EQ(left, std::nullopt) << strsignal(signal) << " left " << left.value_or("");
        EXPECT_TRUE(grouped || !left) << "the sandbox ran in no group";
        if (left) ::rmdir(left->c_str());
    }
}

// At its start the host removes the empty groups of its teammates that
// relays killed outright left behind, and keeps those a process still runs
// in and those of other naming.
TEST_F(TeammateSandboxTests, TheStartSweepRemovesLeftGroupsAndKeepsBusyOnes) {
    if (::geteuid() != 0) GTEST_SKIP() << "making groups and moving a process into one needs root here";
    const auto parents = SandboxCgroup::teammateParents();
    if (parents.empty()) GTEST_SKIP() << "no control group file system here";
    const std::string empty = SandboxCgroup::folderName("swept-" + std::to_string(::getpid()));
    const std::string busy = SandboxCgroup::folderName("busy-" + std::to_string(::getpid()));
    const std::string otherNaming = std::string(SandboxCgroup::kPrefix) + "not-hex-" + std::to_string(::getpid());
    // Made as this host's relays make them: under the teammate's lock.
    const std::string locks = TeammateSandbox::groupLockFolder().string();
    ASSERT_EQ(TeammateGroupLock::prepareFolder(locks), "");
    for (const auto& name : {empty, busy}) ASSERT_TRUE(TeammateGroupLock(locks, name).held()) << name;
    test::SpawnedChild sleeper({"/bin/sleep", "1000"});
    std::vector<fs::path> made;
    for (const auto& parent : parents) {
        for (const auto& name : {empty, busy, otherNaming}) {
            const fs::path folder = fs::path(parent) / name;
            ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder << ": " << std::strerror(errno);
            made.push_back(folder);
        }
        std::ofstream(fs::path(parent) / busy / "cgroup.procs") << sleeper.pid() << std::flush;
        ASSERT_TRUE(SandboxCgroup::processesIn(fs::path(parent) / busy).size() == 1) << parent;
    }
    const auto sweep = TeammateSandbox::removeLeftGroups();
    for (const auto& parent : parents) {
        const fs::path folder(parent);
        EXPECT_FALSE(fs::exists(folder / empty)) << folder / empty;
        EXPECT_TRUE(fs::exists(folder / busy)) << "a group in use went: " << folder / busy;
        EXPECT_NE(std::find(sweep.busy.begin(), sweep.busy.end(), (folder / busy).string()), sweep.busy.end());
        EXPECT_TRUE(fs::exists(folder / otherNaming)) << "a group of other naming went";
    }
    for (const auto& failure : sweep.failed) {
        EXPECT_EQ(failure.find(std::to_string(::getpid())), std::string::npos) << failure;
    }
    for (const auto& parent : parents) std::ofstream(fs::path(parent) / "cgroup.procs") << sleeper.pid() << std::flush;
    for (const auto& folder : made) ::rmdir(folder.c_str());
}

// Groups are seen machine-wide, each host's locks lie in its own folder: two
// hosts in one group (neither in a leaf of its own), each with an empty
// group its relays left, as after a crash. Each host's sweep removes its own
// group and leaves the other's, however often it runs.
TEST_F(TeammateSandboxTests, TheStartSweepRemovesOnlyThisHostsGroups) {
    if (::geteuid() != 0) GTEST_SKIP() << "making groups needs root here";
    const auto parents = SandboxCgroup::teammateParents();
    if (parents.empty()) GTEST_SKIP() << "no control group file system here";
    struct Host {
        std::string locks;
        std::string group;
    };
    std::vector<Host> hosts;
    for (const std::string name : {"first", "second"}) {
        fs::create_directories(dir_.path() / name);
        Host host{(dir_.path() / name / "Locks").string(),
                  SandboxCgroup::folderName(name + "-" + std::to_string(::getpid()))};
        ASSERT_EQ(TeammateGroupLock::prepareFolder(host.locks), "");
        // A relay takes its teammate's lock before it makes the groups.
        ASSERT_TRUE(TeammateGroupLock(host.locks, host.group).held());
        for (const auto& parent : parents) {
            const fs::path folder = fs::path(parent) / host.group;
            ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder << ": " << std::strerror(errno);
        }
        hosts.push_back(host);
    }
    const auto sweepAs = [&parents](const Host& host) {
        const auto sweep = SandboxCgroup::removeEmptyGroups(parents, host.locks);
        for (const auto& failure : sweep.failed) ADD_FAILURE() << failure;
    };
    const auto exists = [&parents](const Host& host) {
        std::vector<bool> found;
        for (const auto& parent : parents) found.push_back(fs::exists(fs::path(parent) / host.group));
        return found;
    };
    const std::vector<bool> everywhere(parents.size(), true);
    const std::vector<bool> nowhere(parents.size(), false);
    sweepAs(hosts[0]);
    sweepAs(hosts[0]);
    EXPECT_EQ(exists(hosts[0]), nowhere) << "the host's own empty group stayed";
    EXPECT_EQ(exists(hosts[1]), everywhere) << "another host's group went";
    sweepAs(hosts[1]);
    EXPECT_EQ(exists(hosts[1]), nowhere);
    for (const auto& host : hosts) {
        for (const auto& parent : parents) ::rmdir((fs::path(parent) / host.group).c_str());
    }
}

}  // namespace
}  // namespace velto::test
