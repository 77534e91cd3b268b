// The privileged proxy helper: serves the five calls on its socket (from
// systemd, or at --listen <path>), or records an administrator's approval
// with --approve <uid>.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "platform/ProcessRunner.hpp"
#include "protocol/proxy/VeltoProxyHelperConstants.hpp"
#include "proxy-helper/ProxyHelperApprover.hpp"
#include "proxy-helper/ProxyHelperServer.hpp"

namespace {

using namespace velto;
namespace C = VeltoProxyHelperConstants;

// A hung tool is ended after this, so it cannot hold the change lock.
constexpr std::chrono::seconds kToolLimit{20};

std::filesystem::path selfPath() { return std::filesystem::read_symlink("/proc/self/exe"); }

AmbervaleSystemProxy::Result runTool(const std::string& path, const std::vector<std::string>& arguments) {
    if (::access(path.c_str(), X_OK) != 0) return {-1, ""};
    ProcessRequest request;
    request.argv.push_back(path);
    request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
    request.timeout = kToolLimit;
    request.outputLimit = 1 << 20;
    try {
        const auto result = ProcessRunner::shared().run(request);
        if (result.timedOut || result.terminationSignal) return {-1, result.standardOutput + result.standardError};
        return {result.exitCode, result.standardOutput + result.standardError};
    } catch (const std::exception& error) {
        return {-1, error.what()};
    }
}

bool parseUid(const char* text, uid_t& uid) {
    const std::string value(text);
    if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos) return false;
    uid = static_cast<uid_t>(std::stoul(value));
    return true;
}

// Reload: systemd starts the approved copy at the next connection; without
// systemd the copy is executed again in place, keeping the socket.
void exitSoon(int listenFd, bool fromSystemd, const std::filesystem::path& self) {
    std::thread([=] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        if (fromSystemd) ::_exit(0);
        // dup2 onto itself keeps close-on-exec, and the new copy would
        // find no socket at fd 3: clear the flag by hand in that case.
        if (listenFd == 3) ::fcntl(3, F_SETFD, 0);
        else ::dup2(listenFd, 3);
        ::setenv("LISTEN_FDS", "1", 1);
        ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
        ::execl(self.c_str(), self.c_str(), static_cast<char*>(nullptr));
        ::_exit(0);
    }).detach();
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    const auto self = selfPath();
    try {
        if (argc == 3 && std::strcmp(argv[1], "--approve") == 0) {
            uid_t uid = 0;
            if (!parseUid(argv[2], uid)) throw std::runtime_error("--approve takes a numeric uid");
            ProxyHelperApprover(ProxyHelperApprover::standardPaths(self)).approve(uid);
            std::cout << "approved uid " << uid << "\n";
            return 0;
        }
        std::optional<int> listenFd;
        const bool fromSystemd = argc == 1;
        if (argc == 3 && std::strcmp(argv[1], "--listen") == 0) listenFd = ProxyHelperServer::listenAt(argv[2]);
        else if (argc == 1) listenFd = ProxyHelperServer::socketFromSystemd();
        if (!listenFd) {
            std::cerr << "usage: VeltoProxyHelper [--listen <socket> | --approve <uid>] (or socket-activated)\n";
            return 2;
        }
        // A copy re-executed by a reload without systemd keeps that mode.
        const bool exitOnReload = fromSystemd && !std::getenv("VELTO_PROXY_HELPER_LISTENING");
        if (!fromSystemd) ::setenv("VELTO_PROXY_HELPER_LISTENING", "1", 1);

        static ProxyHelperLog log;
        static const ProxyHelperAllowList allowList;
        const auto folder = self.parent_path();
        static const AmbervaleSystemProxy driver((folder / C::networksetupName).string(),
                                                 (folder / C::scutilName).string(), runTool);
        static ProxyHelperService service(driver, log, [fd = *listenFd, exitOnReload, self] {
            exitSoon(fd, exitOnReload, self);
        });
        log.line("helper iniciado (uid=" + std::to_string(::getuid()) + ")");
        ProxyHelperServer(*listenFd, service, allowList, log).run();
    } catch (const std::exception& error) {
        std::cerr << "VeltoProxyHelper: " << error.what() << "\n";
        return 1;
    }
}
