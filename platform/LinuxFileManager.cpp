#include "platform/LinuxFileManager.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/GioDeadline.hpp"
#include "platform/SessionBus.hpp"

extern char** environ;

namespace velto {
namespace {

constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";

std::string takeMessage(GError* error) {
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return message;
}

// posix_spawn attributes and descriptors for a program that outlives the
// call: its own session, default signal handling, nothing of ours but
// /dev/null on its standard descriptors.
class DetachedSpawn {
public:
    DetachedSpawn() {
        posix_spawnattr_init(&attributes);
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        posix_spawn_file_actions_init(&actions);
        for (int fd = 0; fd <= 2; ++fd) {
            posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
        }
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    }
    ~DetachedSpawn() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    DetachedSpawn(const DetachedSpawn&) = delete;
    DetachedSpawn& operator=(const DetachedSpawn&) = delete;

    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
};

}  // namespace

LinuxFileManager::LinuxFileManager(LogSink log, LinuxFileManagerOptions options)
    : log_(std::move(log)), options_(std::move(options)) {}

bool LinuxFileManager::reveal(const std::filesystem::path& item) {
    try {
        std::error_code ignored;
        const std::filesystem::path absolute = std::filesystem::absolute(item, ignored);
        std::string problem;
        if (showItem(absolute, problem)) return true;
        const std::filesystem::path folder = absolute.parent_path();
        std::string openProblem;
        if (openFolder(folder, openProblem)) {
            if (log_) log_("file manager unavailable (" + problem + "); opened " + folder.string(), "files");
            return true;
        }
        if (log_) log_("cannot show " + absolute.string() + ": " + problem + "; " + openProblem, "files");
    } catch (...) {
    }
    return false;
}

bool LinuxFileManager::showItem(const std::filesystem::path& item, std::string& problem) const {
    auto bus = SessionBus::connect(options_.busAddress, options_.timeout, problem);
    if (!bus || !bus->offers(kFileManagerName, options_.timeout, problem)) return false;

    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(item.c_str(), nullptr, &error);
    if (!uri) {
        problem = "no file URI for " + item.string() + ": " + takeMessage(error);
        return false;
    }
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri);
    g_free(uri);
    GioDeadline deadline(options_.timeout);
    GVariant* reply = g_dbus_connection_call_sync(bus->connection(), kFileManagerName, kFileManagerPath,
                                                  kFileManagerName, "ShowItems", g_variant_new("(ass)", &uris, ""),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                  static_cast<int>(options_.timeout.count()), deadline.cancellable(),
                                                  &error);
    if (!reply) {
        problem = "ShowItems failed: " + takeMessage(error);
        return false;
    }
    g_variant_unref(reply);
    return true;
}

bool LinuxFileManager::openFolder(const std::filesystem::path& folder, std::string& problem) const {
    std::string program = options_.opener;
    std::string argument = folder.string();
    char* argv[] = {program.data(), argument.data(), nullptr};
    DetachedSpawn spawn;
    pid_t child = 0;
    const int failed = ::posix_spawnp(&child, program.c_str(), &spawn.actions, &spawn.attributes, argv, environ);
    if (failed != 0) {
        problem = "cannot run " + program + ": " + std::strerror(failed);
        return false;
    }
    // The opener may wait for the window it opened; reap it whenever it ends.
    std::thread([child] {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

}  // namespace velto
