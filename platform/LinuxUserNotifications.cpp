#include "platform/LinuxUserNotifications.hpp"


#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/GioLibrary.hpp"
#include "platform/SessionBus.hpp"

namespace velto {
namespace {

constexpr const char* kServerName = "org.freedesktop.Notifications";
constexpr const char* kServerPath = "/org/freedesktop/Notifications";
constexpr const char* kApplicationName = "VeltoMacAmbervale";
// Identifiers of the form "client-connected-<UUID>" never repeat; the map
// that lets a repeated identifier replace its notification stays bounded.
constexpr std::size_t kRememberedIdentifiers = 1024;

// D-Bus strings must be UTF-8; a client's name in a title might not be.
std::string validUTF8(const std::string& text) {
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out(valid);
    g_free(valid);
    return out;
}

}  // namespace

class LinuxUserNotifications::Sender {
public:
    Sender(std::unique_ptr<SessionBus> bus, std::chrono::milliseconds timeout)
        : bus_(std::move(bus)), timeout_(timeout), cancellable_(gio().cancellable_new()) {
        thread_ = std::thread([this] { run(); });
    }

    ~Sender() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        gio().cancellable_cancel(cancellable_);
        wake_.notify_all();
        thread_.join();
        for (auto& [notification, completion] : queue_) {
            if (completion) completion("notifications stopped before this one was shown");
        }
        gio().object_unref(cancellable_);
    }

    void enqueue(UserNotification notification, Completion completion) {
        {
            std::lock_guard lock(mutex_);
            queue_.emplace_back(std::move(notification), std::move(completion));
        }
        wake_.notify_one();
    }

private:
    void run() {
        for (;;) {
            std::pair<UserNotification, Completion> job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                if (stopping_) return;
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            auto error = send(job.first);
            if (job.second) job.second(std::move(error));
        }
    }

    std::optional<std::string> send(const UserNotification& notification) {
        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        if (!notification.sound) g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
        auto known = ids_.find(notification.identifier);
        guint32 replaces = known == ids_.end() ? 0 : known->second;
        std::string title = validUTF8(notification.title);
        std::string body = validUTF8(notification.body);
        GVariant* arguments = g_variant_new("(susssasa{sv}i)", kApplicationName, replaces, "", title.c_str(),
                                            body.c_str(), &actions, &hints, -1);
        GError* error = nullptr;
        GVariant* reply = gio().dbus_connection_call_sync(bus_->connection(), kServerName, kServerPath, kServerName, "Notify",
                                                      arguments, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                                                      static_cast<int>(timeout_.count()), cancellable_, &error);
        if (!reply) {
            std::string message = error ? error->message : "unknown error";
            if (error) g_error_free(error);
            return message;
        }
        guint32 id = 0;
        g_variant_get(reply, "(u)", &id);
        g_variant_unref(reply);
        if (ids_.size() >= kRememberedIdentifiers) ids_.clear();
        ids_[notification.identifier] = id;
        return std::nullopt;
    }

    std::unique_ptr<SessionBus> bus_;
    std::chrono::milliseconds timeout_;
    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::pair<UserNotification, Completion>> queue_;
    bool stopping_ = false;
    std::map<std::string, guint32> ids_;  // touched by the sending thread only
    std::thread thread_;
};

LinuxUserNotifications::LinuxUserNotifications(LogSink log, LinuxUserNotificationsOptions options)
    : log_(std::move(log)) {
    std::string problem;
    auto bus = SessionBus::connect(options.busAddress, options.timeout, problem);
    if (bus && bus->offers(kServerName, options.timeout, problem)) {
        sender_ = std::make_unique<Sender>(std::move(bus), options.timeout);
        return;
    }
    if (log_) log_("desktop notifications unavailable (" + problem + "); notifications are written to the log", "notification");
}

LinuxUserNotifications::~LinuxUserNotifications() = default;

bool LinuxUserNotifications::requestAuthorization() { return usesDesktopNotifications(); }

void LinuxUserNotifications::post(const UserNotification& notification, Completion completion) {
    if (sender_) {
        sender_->enqueue(notification, std::move(completion));
        return;
    }
    if (log_) {
        log_("notification id=" + notification.identifier + " title=" + notification.title + " body=" + notification.body,
             "notification");
    }
    if (completion) completion(std::nullopt);
}

}  // namespace velto
