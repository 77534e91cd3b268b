#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/LogSink.hpp"

namespace velto {

// One host per user: the running host listens on a Unix socket in a folder
// of the user's runtime directory, and a second launch that was given a URL
// (the desktop entry of the callback scheme, a window request) hands the URL
// over instead of starting again.
//
// Only the owner's processes can reach the socket: the folder is 0700, the
// socket 0600, and each connection's peer is checked with SO_PEERCRED
// against this process's user. A connection carries one URL of at most
// maxURLBytes and is then closed; a peer gets `connectionTimeout` to send it.
// What arrives is handed to the handler as text and never run: the receiver
// only ever matches it against what it expects.
class SingleInstanceURLForwarder {
public:
    static constexpr std::size_t maxURLBytes = 8192;
    static constexpr std::chrono::milliseconds connectionTimeout{2000};
    static constexpr const char* socketName = "url.sock";

    // Called on the forwarder's own thread with each URL received.
    using Handler = std::function<void(std::string url)>;

    enum class Delivery {
        delivered,      // the running host took the URL
        noRunningHost,  // nothing listens: this launch is the host
        refused,        // something listens but did not take it
    };

    // "$XDG_RUNTIME_DIR/VeltoMacAmbervale"; none without XDG_RUNTIME_DIR.
    static std::optional<std::filesystem::path> defaultFolder();

    // Hands the URL to the host listening in `folder`, whose process must
    // belong to this user too.
    static Delivery forward(const std::filesystem::path& folder, const std::string& url,
                            std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // Starts listening in `folder` (made 0700 when missing). Answers nullptr
    // when another live host already listens there. Throws velto::Error when
    // the folder is not a directory of this user's or the socket cannot be
    // made.
    static std::unique_ptr<SingleInstanceURLForwarder> listen(const std::filesystem::path& folder, Handler handler,
                                                              LogSink log = {});

    ~SingleInstanceURLForwarder();
    SingleInstanceURLForwarder(const SingleInstanceURLForwarder&) = delete;
    SingleInstanceURLForwarder& operator=(const SingleInstanceURLForwarder&) = delete;

    const std::filesystem::path& socketPath() const { return socketPath_; }

private:
    SingleInstanceURLForwarder(std::filesystem::path socketPath, int lockFD, int listenFD, Handler handler,
                               LogSink log);
    void serve();
    void serveConnection(int fd);
    void log(const std::string& message) const;

    std::filesystem::path socketPath_;
    int lockFD_;
    int listenFD_;
    int wakeFD_;
    Handler handler_;
    LogSink log_;
    std::thread thread_;
};

}  // namespace velto
