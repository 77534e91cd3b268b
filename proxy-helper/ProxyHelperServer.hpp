#pragma once

#include <filesystem>
#include <optional>

#include "proxy-helper/ProxyHelperAllowList.hpp"
#include "proxy-helper/ProxyHelperLog.hpp"
#include "proxy-helper/ProxyHelperRefusals.hpp"
#include "proxy-helper/ProxyHelperService.hpp"

namespace velto {

// The helper's socket: one framed request and one framed response per
// connection. Every peer is identified by the kernel (SO_PEERCRED) before
// its request is read; peers that are neither root nor approved get a
// refusal, not a silent hang-up, and cost the log at most a line a minute
// (ProxyHelperRefusals); only approved peers' connections are logged. Connections are served on their own
// threads, at most maxConnections at a time, each with a read deadline, so
// a slow or flooding peer cannot pin the helper.
class ProxyHelperServer {
public:
    static constexpr int maxConnections = 16;

    ProxyHelperServer(int listenFd, ProxyHelperService& service, const ProxyHelperAllowList& allowList,
                      ProxyHelperLog& log, ProxyHelperRefusals::Now now = std::chrono::steady_clock::now);

    // Accepts until the process ends.
    [[noreturn]] void run();
    // Serves one accepted connection and closes it.
    void serve(int fd);

    // A listening socket at path (its folder made root-only writable, the
    // socket open to everyone: the peer check decides).
    static int listenAt(const std::filesystem::path& path);
    // The socket systemd passed (LISTEN_PID is us, LISTEN_FDS is 1).
    static std::optional<int> socketFromSystemd();

private:
    // Identifies the peer: an approved one is logged and let in (true); any
    // other is answered with the refusal and closed.
    bool admit(int fd);
    // Reads the request of an admitted peer, answers it and closes.
    void serveAdmitted(int fd);

    int listenFd_;
    ProxyHelperService& service_;
    const ProxyHelperAllowList& allowList_;
    ProxyHelperLog& log_;
    ProxyHelperRefusals refusals_;
};

}  // namespace velto
