#include "platform/LinuxFileManager.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "platform/DetachedSpawn.hpp"
#include "platform/GioDeadline.hpp"
#include "platform/GioLibrary.hpp"
#include "platform/SessionBus.hpp"

namespace velto {
namespace {

constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";

std::string takeFileMessage(GError* error) {
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return message;
}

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
        problem = "no file URI for " + item.string() + ": " + takeFileMessage(error);
        return false;
    }
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri);
    g_free(uri);
    GioDeadline deadline(options_.timeout);
    GVariant* reply = gio().dbus_connection_call_sync(bus->connection(), kFileManagerName, kFileManagerPath,
                                                  kFileManagerName, "ShowItems", g_variant_new("(ass)", &uris, ""),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                  static_cast<int>(options_.timeout.count()), deadline.cancellable(),
                                                  &error);
    if (!reply) {
        problem = "ShowItems failed: " + takeFileMessage(error);
        return false;
    }
    g_variant_unref(reply);
    return true;
}

bool LinuxFileManager::openFolder(const std::filesystem::path& folder, std::string& problem) const {
    const auto child = DetachedSpawn::spawn(
        {options_.opener, {options_.opener, folder.string()}, DetachedSpawn::Streams::nullDevice,
         DetachedSpawn::Lookup::searchPATH},
        problem);
    if (!child) return false;
    // The opener may wait for the window it opened; reap it whenever it ends.
    std::thread([child = *child] {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

}  // namespace velto
