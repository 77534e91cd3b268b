// velto-sandbox-exec: the relay around a teammate sandbox and the sandbox's
// init (see SandboxExecCommand.hpp for how the host runs it).

#include <cstdio>
#include <cstring>

#include "SandboxAccount.hpp"
#include "SandboxInit.hpp"
#include "SandboxStatusRelay.hpp"
#include "platform/SandboxExecCommand.hpp"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: velto-sandbox-exec relay [--teammate <id> [--limits <pids>:<bytes>] [--locks <folder>]]\n"
                 "                                <bwrap> [bwrap arguments...]\n"
                 "       velto-sandbox-exec init [--account <uid>:<gid>] [--scope] [--argv0 <name>] --\n"
                 "                               <command> [arguments...]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace velto;
    if (argc >= 3 && std::strcmp(argv[1], SandboxExecCommand::kRelay) == 0) {
        const bool named = std::strcmp(argv[2], SandboxExecCommand::kTeammateOption) == 0;
        if (!named) return SandboxStatusRelay::run(argv + 2, nullptr);
        if (argc < 5) return usage();
        SandboxCgroup::Limits limits;
        int at = 4;
        if (std::strcmp(argv[at], SandboxExecCommand::kLimitsOption) == 0) {
            const auto parsed = at + 2 < argc ? SandboxCgroup::Limits::parse(argv[at + 1]) : std::nullopt;
            if (!parsed) return usage();
            limits = *parsed;
            at += 2;
        }
        const char* locks = nullptr;
        if (at + 2 < argc && std::strcmp(argv[at], SandboxExecCommand::kLocksOption) == 0) {
            locks = argv[at + 1];
            at += 2;
        }
        return SandboxStatusRelay::run(argv + at, argv[3], limits, locks);
    }
    if (argc >= 3 && std::strcmp(argv[1], SandboxExecCommand::kInit) == 0) {
        int at = 2;
        SandboxInit::Options options;
        if (at + 1 < argc && std::strcmp(argv[at], SandboxExecCommand::kAccountOption) == 0) {
            SandboxInit::Account account{};
            if (!SandboxAccount::parse(argv[at + 1], account.uid, account.gid)) return usage();
            options.account = account;
            at += 2;
        }
        if (at < argc && std::strcmp(argv[at], SandboxExecCommand::kScopeOption) == 0) {
            options.scope = true;
            ++at;
        }
        if (at + 1 < argc && std::strcmp(argv[at], SandboxExecCommand::kArgv0Option) == 0) {
            options.argv0 = argv[at + 1];
            at += 2;
        }
        if (at + 1 >= argc || std::strcmp(argv[at], "--") != 0) return usage();
        return SandboxInit::run(options, argv + at + 1);
    }
    return usage();
}
