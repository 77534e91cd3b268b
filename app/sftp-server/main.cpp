// The SFTP service alone on standard input and output, the way OpenSSH runs
// its sftp-server: `sftp -D` and scripts drive it with no SSH in between.
//
//   VeltoSFTPServer [-e] [-d root]
//
// The root is the -d folder, else $VELTO_SFTP_ROOT, else the projects root
// the host would serve (the "projectsRoot" setting, else ~/Projects, created
// when missing). Log lines go to the host's log, or to standard error with -e.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "MacAmbervaleKit/files/PathJail.hpp"
#include "MacAmbervaleKit/ssh/sftp/LocalSFTPDelegate.hpp"
#include "MacAmbervaleKit/ssh/sftp/SFTPChannelSession.hpp"
#include "platform/JSONFileUserDefaults.hpp"
#include "platform/ProcessSignals.hpp"
#include "platform/DescriptorLimit.hpp"
#include "platform/MallocTuning.hpp"

namespace {

using namespace velto;

struct Options {
    std::optional<std::string> root;
    bool logToStandardError = false;
};

void usage() { std::cerr << "usage: VeltoSFTPServer [-e] [-d root]\n"; }

std::optional<Options> parseOptions(int argc, char** argv) {
    Options options;
    int option;
    while ((option = getopt(argc, argv, "ed:")) != -1) {
        switch (option) {
            case 'e':
                options.logToStandardError = true;
                break;
            case 'd':
                options.root = optarg;
                break;
            default:
                return std::nullopt;
        }
    }
    if (optind != argc) return std::nullopt;
    return options;
}

std::filesystem::path hostProjectsRoot() {
    JSONFileUserDefaults defaults;
    if (auto chosen = defaults.string("projectsRoot"); chosen && !chosen->empty()) {
        return PathJail::standardize(PathJail::expandTilde(*chosen));
    }
    return PathJail::defaultProjectsRoot();
}

std::filesystem::path chosenRoot(const Options& options) {
    if (options.root) return std::filesystem::absolute(*options.root);
    if (const char* root = std::getenv("VELTO_SFTP_ROOT"); root && *root) return std::filesystem::absolute(root);
    std::filesystem::path root = hostProjectsRoot();
    std::error_code ignored;
    std::filesystem::create_directories(root, ignored);
    return root;
}

// Replies waiting to be written beyond which no more requests are read, as
// OpenSSH's server does. It is large on purpose: a client may send requests
// from one thread while another waits to read, and on a local socket that
// sender blocks after a few hundred small requests; a server that stopped
// reading any earlier could leave both sides waiting for each other.
constexpr std::size_t kStandaloneBacklogLimit = 128 * 1024 * 1024;
// Requests read ahead and kept unanswered while replies wait: the bytes of a
// client's whole window of reads, few as they are, and a few large writes.
constexpr std::size_t kStandaloneRequestQueueLimit = 4 * 1024 * 1024;
// Replies made ahead of what the client has taken. A client keeps many
// large reads in flight; answering them all at once would make megabytes of
// replies that wait out of cache, while a few hundred KiB keep the output
// busy.
constexpr std::size_t kStandaloneEagerReplyLimit = 512 * 1024;

void setNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// Standard input and output as the session's channel: both non-blocking, so
// requests keep being read while replies wait for the client to take them.
struct StandardStreams {
    bool inputEnded = false;
    bool outputFailed = false;
    bool finished = false;

    SFTPChannelSession::Carrier carrier() {
        return {[this](const char* data, std::size_t size) -> std::size_t {
                    ssize_t written = ::write(STDOUT_FILENO, data, size);
                    if (written > 0) return static_cast<std::size_t>(written);
                    if (written < 0 && (errno == EINTR || wouldBlock())) return 0;
                    outputFailed = true;
                    return 0;
                },
                [this](char* buffer, std::size_t size) -> std::size_t {
                    if (inputEnded) return 0;
                    ssize_t count = ::read(STDIN_FILENO, buffer, size);
                    if (count > 0) return static_cast<std::size_t>(count);
                    if (count < 0 && (errno == EINTR || wouldBlock())) return 0;
                    inputEnded = true;  // end of input, or a read that cannot go on
                    return 0;
                },
                [this] { finished = true; }};
    }
};

int serve(const std::filesystem::path& root, bool logToStandardError) {
    LocalSFTPDelegate::LogFunction log;
    if (logToStandardError) log = [](const std::string& line) { std::cerr << "[sftp] " << line << '\n'; };
    auto delegate = std::make_shared<LocalSFTPDelegate>(root, LocalSFTPDelegate::RootsProvider{}, log);
    StandardStreams streams;
    SFTPChannelSession session(delegate, std::nullopt, streams.carrier(),
                               {kStandaloneBacklogLimit, kStandaloneRequestQueueLimit, kStandaloneEagerReplyLimit});
    setNonBlocking(STDIN_FILENO);
    setNonBlocking(STDOUT_FILENO);
    bool endReported = false;
    while (true) {
        session.pump();
        if (streams.inputEnded && !endReported) {
            endReported = true;
            session.clientEOF();
            session.pump();
        }
        if (session.finished() || streams.outputFailed) break;
        pollfd fds[2] = {{STDIN_FILENO, 0, 0}, {STDOUT_FILENO, 0, 0}};
        if (!streams.inputEnded && session.wantsInput()) fds[0].events = POLLIN;
        if (session.backlog() > 0) fds[1].events = POLLOUT;
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return 1;
    }
    return session.sessionOpen() && !streams.outputFailed ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    velto::MallocTuning::keepFreedMemory();
    velto::DescriptorLimit::raiseToHardLimit();
    auto options = parseOptions(argc, argv);
    if (!options) {
        usage();
        return 2;
    }
    ProcessSignals::ignoreSIGPIPE();
    std::filesystem::path root = chosenRoot(*options);
    std::error_code error;
    if (!std::filesystem::is_directory(root, error)) {
        std::cerr << "VeltoSFTPServer: root is not a folder: " << root.string() << '\n';
        return 1;
    }
    return serve(root, options->logToStandardError);
}
