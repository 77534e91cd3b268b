#include "platform/ChildLaunch.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/DescriptorLimit.hpp"

// What runs in the child runs in the host's memory on a stack the sanitizers
// know nothing of, while the host's other threads go on: it carries no
// checks and calls nothing but the kernel, through syscall(2) (and glibc's
// clone for a detached start's middle clone), which no sanitizer intercepts
// and which touches nothing of the host but errno (the slot of the calling
// thread, suspended meanwhile). Every function the child
// calls is marked, since an unoptimised build inlines none of them.
#define VELTO_IN_CLONED_CHILD __attribute__((no_sanitize("address", "undefined"), noinline))

namespace velto {
namespace {

// Generous: the child's deepest chain is a few small frames, and the pages
// are only reserved until touched.
constexpr std::size_t kChildStackBytes = 256 * 1024;
constexpr int kCannotRun = 127;

// The kernel's own signal action and set (rt_sigaction, rt_sigprocmask),
// which glibc's wrap in larger records; the handler comes first.
struct KernelSignalAction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
};
constexpr int kHighestSignal = 64;
constexpr std::size_t kKernelSignalSetBytes = sizeof(std::uint64_t);

// Everything the child does, prepared by the parent. The child writes only
// `error` (and the program's slot of the script's argv).
struct ChildPlan {
    const ChildLaunch::Stream* streams;
    int streamCount;
    const char* directory;
    bool directoryRequired;
    ChildLaunch::Group group;
    bool controllingTerminal;
    pid_t endWithParent;  // the host's pid, or 0
    std::uint64_t defaults;  // bit n-1: signal n loses an ignore
    bool restoreLimit;
    rlimit limit;
    const char* const* programs;  // tried in order, null-terminated
    char* const* argv;
    char* const* envp;
    char** scriptArgv;  // "/bin/sh" before a program without a #! line, or null
    bool failureAsExitStatus;
    int error;
    // A detached start only: the program's stack (the middle clone keeps its
    // own), and what the middle clone leaves for the parent.
    void* programStack;
    pid_t program;
    int programPidfd;
};

// 0, or the errno of the system call that answered `result`.
VELTO_IN_CLONED_CHILD int failureOf(long result) { return result < 0 ? errno : 0; }

VELTO_IN_CLONED_CHILD int placeStream(const ChildLaunch::Stream& stream) {
    // dup3 onto itself is refused, and the copy must outlive exec.
    if (stream.source == stream.target) return failureOf(::syscall(SYS_fcntl, stream.target, F_SETFD, 0));
    if (stream.source >= 0) return failureOf(::syscall(SYS_dup3, stream.source, stream.target, 0));
    const long opened = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", stream.flags | O_CLOEXEC, 0);
    if (opened < 0) return errno;
    if (opened == stream.target) return failureOf(::syscall(SYS_fcntl, opened, F_SETFD, 0));
    const int error = failureOf(::syscall(SYS_dup3, opened, stream.target, 0));
    ::syscall(SYS_close, opened);
    return error;
}

// A handler of the host must not run in the child (it would act on the
// host's memory and descriptors), and the chosen signals lose an ignore.
// Signals stay blocked until the child is done with this.
VELTO_IN_CLONED_CHILD void resetSignals(std::uint64_t defaults) {
    for (int signal = 1; signal <= kHighestSignal; ++signal) {
        if (signal == SIGKILL || signal == SIGSTOP) continue;
        KernelSignalAction current{};
        if (::syscall(SYS_rt_sigaction, signal, nullptr, &current, kKernelSignalSetBytes) != 0) continue;
        const bool handled = current.handler != SIG_DFL && current.handler != SIG_IGN;
        const bool chosen = ((defaults >> (signal - 1)) & 1U) != 0;
        if (!handled && !(chosen && current.handler == SIG_IGN)) continue;
        const KernelSignalAction fallback{};
        ::syscall(SYS_rt_sigaction, signal, &fallback, nullptr, kKernelSignalSetBytes);
    }
}

VELTO_IN_CLONED_CHILD int joinGroup(const ChildPlan& plan) {
    if (plan.group == ChildLaunch::Group::session && ::syscall(SYS_setsid) < 0) return errno;
    if (plan.group == ChildLaunch::Group::own && ::syscall(SYS_setpgid, 0, 0) != 0) return errno;
    if (plan.endWithParent == 0) return 0;
    if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) return errno;
    // The host may have ended before the request above was made.
    return ::syscall(SYS_getppid) == plan.endWithParent ? 0 : ESRCH;
}

VELTO_IN_CLONED_CHILD void closeDescriptorsFrom3() {
    if (::syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
    // Kernels without close_range: one by one up to the soft limit, bounded
    // so that a huge limit does not stall the child.
    rlimit limit{};
    rlim_t highest = 65536;
    if (::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        highest = limit.rlim_cur < (1U << 20) ? limit.rlim_cur : (1U << 20);
    }
    for (rlim_t fd = 3; fd < highest; ++fd) ::syscall(SYS_close, fd);
}

VELTO_IN_CLONED_CHILD int prepareChild(const ChildPlan& plan) {
    resetSignals(plan.defaults);
    if (const int error = joinGroup(plan)) return error;
    for (int index = 0; index < plan.streamCount; ++index) {
        if (const int error = placeStream(plan.streams[index])) return error;
    }
    // A terminal program still works without job control.
    if (plan.controllingTerminal) ::syscall(SYS_ioctl, 0, TIOCSCTTY, 0);
    if (plan.directory != nullptr && ::syscall(SYS_chdir, plan.directory) != 0 && plan.directoryRequired) {
        return errno;
    }
    closeDescriptorsFrom3();
    if (plan.restoreLimit) ::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, &plan.limit, nullptr);
    const std::uint64_t none = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, kKernelSignalSetBytes);
    return 0;
}

// Tries each program as execvp does: one that is missing or not ours to run
// passes to the next, a denied one is remembered for the end, any other
// failure ends the search; a file without a #! line is given to /bin/sh.
VELTO_IN_CLONED_CHILD int execFirstProgram(const ChildPlan& plan) {
    bool denied = false;
    int error = ENOENT;
    for (const char* const* program = plan.programs; *program != nullptr; ++program) {
        ::syscall(SYS_execve, *program, plan.argv, plan.envp);
        error = errno;
        if (error == ENOEXEC && plan.scriptArgv != nullptr) {
            plan.scriptArgv[1] = const_cast<char*>(*program);
            ::syscall(SYS_execve, plan.scriptArgv[0], plan.scriptArgv, plan.envp);
            error = errno;
        }
        if (error == EACCES) {
            denied = true;
        } else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV && error != ETIMEDOUT) {
            return error;
        }
    }
    return denied ? EACCES : error;
}

// The child's whole life: steps, exec, and on failure its errno left for the
// parent, which reads it once the child has ended (CLONE_VFORK).
VELTO_IN_CLONED_CHILD int runChild(void* argument) {
    auto& plan = *static_cast<ChildPlan*>(argument);
    int error = prepareChild(plan);
    if (error == 0) error = execFirstProgram(plan);
    if (!plan.failureAsExitStatus) plan.error = error;
    ::syscall(SYS_exit_group, kCannotRun);
    return kCannotRun;
}

// The middle of a detached start: starts the program as its own child, as
// the parent starts a child (the parent stays suspended until the program
// has exec'd or ended, and this clone has ended), and ends, so the program
// passes to init. It shares the host's descriptor table: the program's
// pidfd, made by the clone itself, lands there.
VELTO_IN_CLONED_CHILD int runMiddle(void* argument) {
    auto& plan = *static_cast<ChildPlan*>(argument);
    constexpr int flags = CLONE_VM | CLONE_VFORK | SIGCHLD;
    int pidfd = -1;
    pid_t program = ::clone(runChild, plan.programStack, flags | CLONE_PIDFD, &plan, &pidfd);
    // A kernel without pidfds: the program is then not known to run.
    if (program < 0 && errno == EINVAL) {
        pidfd = -1;
        program = ::clone(runChild, plan.programStack, flags, &plan);
    }
    if (program < 0) plan.error = errno;
    plan.program = program;
    plan.programPidfd = pidfd;
    ::syscall(SYS_exit_group, 0);
    return 0;
}

// The child's stack, mapped for each start as posix_spawn does, above a page
// that faults, so an overflow cannot write into the host's memory.
class ChildStack {
public:
    ChildStack() : guard_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))) {
        void* base = ::mmap(nullptr, guard_ + kChildStackBytes, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (base == MAP_FAILED) {
            error_ = errno;
            return;
        }
        base_ = static_cast<char*>(base);
        if (::mprotect(base_, guard_, PROT_NONE) != 0) error_ = errno;
    }
    ~ChildStack() {
        if (base_ != nullptr) ::munmap(base_, guard_ + kChildStackBytes);
    }
    ChildStack(const ChildStack&) = delete;
    ChildStack& operator=(const ChildStack&) = delete;

    int error() const { return error_; }
    // Stacks grow down here; the end of the mapping is 16-byte aligned.
    void* top() const { return base_ + guard_ + kChildStackBytes; }

private:
    std::size_t guard_;
    char* base_ = nullptr;
    int error_ = 0;
};

// The paths exec tries, made in the parent: the program as given, or for a
// name without '/' looked up on PATH one per entry of the host's PATH (an
// empty entry is the working folder), as execvp reads it.
struct ExecPrograms {
    std::vector<std::string> paths;
    std::vector<const char*> pointers;
    std::vector<char*> scriptArgv;

    ExecPrograms(const char* program, char* const argv[], ChildLaunch::Lookup lookup) {
        const std::string name = program;
        if (lookup == ChildLaunch::Lookup::exactPath || name.empty() || name.find('/') != std::string::npos) {
            paths.push_back(name);
        } else {
            const char* found = std::getenv("PATH");
            const std::string searchPath = found != nullptr ? found : "/bin:/usr/bin";
            for (std::size_t start = 0;;) {
                const std::size_t colon = searchPath.find(':', start);
                const std::string folder = searchPath.substr(start, colon - start);
                paths.push_back(folder.empty() ? name : folder + "/" + name);
                if (colon == std::string::npos) break;
                start = colon + 1;
            }
        }
        for (const auto& path : paths) pointers.push_back(path.c_str());
        pointers.push_back(nullptr);
        if (lookup == ChildLaunch::Lookup::searchPATH) {
            scriptArgv = {const_cast<char*>("/bin/sh"), nullptr};
            for (std::size_t index = 1; argv[0] != nullptr && argv[index] != nullptr; ++index) {
                scriptArgv.push_back(argv[index]);
            }
            scriptArgv.push_back(nullptr);
        }
    }
};

std::uint64_t kernelSignalSet(const sigset_t& signals) {
    std::uint64_t bits = 0;
    for (int signal = 1; signal <= kHighestSignal; ++signal) {
        if (sigismember(&signals, signal) == 1) bits |= std::uint64_t{1} << (signal - 1);
    }
    return bits;
}

// Every signal, glibc's own included, waits until the child has set its
// handlers back (it unblocks them last), so no handler of the host runs in
// it. Answers the child's pid, or -1 with clone's errno in `error`.
pid_t cloneWithSignalsHeld(int (*run)(void*), int extraFlags, ChildPlan& plan, void* stackTop, int& error) {
    const std::uint64_t all = ~std::uint64_t{0};
    std::uint64_t callers = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &callers, kKernelSignalSetBytes);
    const pid_t child = ::clone(run, stackTop, CLONE_VM | CLONE_VFORK | SIGCHLD | extraFlags, &plan);
    error = child < 0 ? errno : 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &callers, nullptr, kKernelSignalSetBytes);
    return child;
}

}  // namespace

ChildLaunch& ChildLaunch::stream(int target, int source) {
    if (target < 0 || target > 2 || streamCount_ == static_cast<int>(streams_.size())) {
        throw std::invalid_argument("ChildLaunch: a standard stream is 0, 1 or 2, each once");
    }
    streams_[static_cast<size_t>(streamCount_++)] = Stream{target, source, 0};
    return *this;
}

ChildLaunch& ChildLaunch::nullStream(int target, int flags) {
    stream(target, 0);
    streams_[static_cast<size_t>(streamCount_ - 1)] = Stream{target, -1, flags};
    return *this;
}

ChildLaunch& ChildLaunch::directory(std::string folder) {
    directory_ = std::move(folder);
    directorySet_ = true;
    directoryRequired_ = true;
    return *this;
}

ChildLaunch& ChildLaunch::directoryIfPresent(std::string folder) {
    directory(std::move(folder));
    directoryRequired_ = false;
    return *this;
}

ChildLaunch& ChildLaunch::group(Group group) {
    group_ = group;
    return *this;
}

ChildLaunch& ChildLaunch::controllingTerminal() {
    controllingTerminal_ = true;
    return *this;
}

ChildLaunch& ChildLaunch::endWithParent() {
    endWithParent_ = true;
    return *this;
}

ChildLaunch& ChildLaunch::defaultSignals(const sigset_t& signals) {
    defaults_ = signals;
    defaultsSet_ = true;
    return *this;
}

ChildLaunch& ChildLaunch::allSignalsDefault() {
    sigset_t all;
    sigfillset(&all);
    return defaultSignals(all);
}

ChildLaunch& ChildLaunch::failureAsExitStatus() {
    failureAsExitStatus_ = true;
    return *this;
}

int ChildLaunch::start(pid_t& pid, const char* program, char* const argv[], char* const envp[],
                       Lookup lookup) const {
    return launch(pid, nullptr, program, argv, envp, lookup);
}

int ChildLaunch::startDetached(pid_t& pid, UniqueFd& pidfd, const char* program, char* const argv[],
                               char* const envp[], Lookup lookup) const {
    int held = -1;
    const int failed = launch(pid, &held, program, argv, envp, lookup);
    if (failed == 0) pidfd.reset(held);
    return failed;
}

// A detached start (pidfd set) goes through a middle clone that takes the
// child's place; otherwise the child is the caller's.
int ChildLaunch::launch(pid_t& pid, int* pidfd, const char* program, char* const argv[], char* const envp[],
                        Lookup lookup) const {
    const bool detached = pidfd != nullptr;
    ExecPrograms programs(program, argv, lookup);
    const auto limit = DescriptorLimit::foundAtStart();
    ChildPlan plan{streams_.data(),
                   streamCount_,
                   directorySet_ ? directory_.c_str() : nullptr,
                   directoryRequired_,
                   group_,
                   controllingTerminal_,
                   endWithParent_ && !detached ? ::getpid() : 0,
                   defaultsSet_ ? kernelSignalSet(defaults_) : 0,
                   limit.has_value(),
                   limit.value_or(rlimit{}),
                   programs.pointers.data(),
                   argv,
                   envp,
                   programs.scriptArgv.empty() ? nullptr : programs.scriptArgv.data(),
                   failureAsExitStatus_ && !detached,
                   0,
                   nullptr,
                   -1,
                   -1};
    const ChildStack stack;
    if (stack.error() != 0) return stack.error();
    std::optional<ChildStack> programStack;
    if (detached) {
        programStack.emplace();
        if (programStack->error() != 0) return programStack->error();
        plan.programStack = programStack->top();
    }
    int cloneError = 0;
    const pid_t child = detached ? cloneWithSignalsHeld(runMiddle, CLONE_FILES, plan, stack.top(), cloneError)
                                 : cloneWithSignalsHeld(runChild, 0, plan, stack.top(), cloneError);
    if (child < 0) return cloneError;
    // The child has exec'd or ended: what it left in the plan is final.
    if (detached || plan.error != 0) {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (plan.error != 0) {
        if (plan.programPidfd >= 0) ::close(plan.programPidfd);
        return plan.error;
    }
    pid = detached ? plan.program : child;
    if (detached) *pidfd = plan.programPidfd;
    return 0;
}

}  // namespace velto

#undef VELTO_IN_CLONED_CHILD
