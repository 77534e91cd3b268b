// The SFTP service alone on standard input and output, the way OpenSSH runs
// its sftp-server: `sftp -D` and scripts drive it with no SSH in between.
//
//   VeltoSFTPServer [-e] [-d root]
//
// The root is the -d folder, else $VELTO_SFTP_ROOT, else the projects root
// the host would serve (the "projectsRoot" setting, else ~/Projects, created
// when missing). Log lines go to the host's log, or to standard error with -e.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "MacAmbervaleKit/ssh/PathJail.hpp"
#include "MacAmbervaleKit/ssh/sftp/LocalSFTPDelegate.hpp"
#include "MacAmbervaleKit/ssh/sftp/SFTPServerSession.hpp"
#include "platform/JSONFileUserDefaults.hpp"
#include "platform/ProcessSignals.hpp"

namespace {

using namespace velto;

constexpr std::size_t kReadChunk = 512 * 1024;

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

bool writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

int serve(const std::filesystem::path& root, bool logToStandardError) {
    LocalSFTPDelegate::LogFunction log;
    if (logToStandardError) log = [](const std::string& line) { std::cerr << "[sftp] " << line << '\n'; };
    auto delegate = std::make_shared<LocalSFTPDelegate>(root, LocalSFTPDelegate::RootsProvider{}, log);
    bool outputOpen = true;
    SFTPServerSession session(delegate, std::nullopt,
                              [&outputOpen](std::string_view bytes) { outputOpen = outputOpen && writeAll(bytes); });
    std::string buffer(kReadChunk, '\0');
    while (outputOpen) {
        ssize_t count = ::read(STDIN_FILENO, buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return count == 0 ? 0 : 1;
        if (!session.receive(std::string_view(buffer.data(), static_cast<std::size_t>(count)))) return 1;
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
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
