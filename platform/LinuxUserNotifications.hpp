#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/IUserNotifications.hpp"
#include "platform/LogSink.hpp"

namespace velto {

struct LinuxUserNotificationsOptions {
    // The session bus; DBUS_SESSION_BUS_ADDRESS when not given.
    std::optional<std::string> busAddress;
    // Bound on connecting at start and on each call to the notification server.
    std::chrono::milliseconds timeout{5000};
};

// Desktop notifications through the freedesktop notification server
// (org.freedesktop.Notifications) on the session bus. Without a bus or a
// server, each notification becomes a log line (category "notification")
// instead, so it is not lost. The choice is made once, when the object is
// made, and logged. Posts go out one after another on a thread of their own.
class LinuxUserNotifications final : public IUserNotifications {
public:
    explicit LinuxUserNotifications(LogSink log = {}, LinuxUserNotificationsOptions options = {});
    // Posts still queued complete with an error; the one in flight is cut short.
    ~LinuxUserNotifications() override;
    LinuxUserNotifications(const LinuxUserNotifications&) = delete;
    LinuxUserNotifications& operator=(const LinuxUserNotifications&) = delete;

    bool usesDesktopNotifications() const { return sender_ != nullptr; }

    bool requestAuthorization() override;
    void post(const UserNotification& notification, Completion completion = {}) override;

private:
    class Sender;

    LogSink log_;
    std::unique_ptr<Sender> sender_;
};

}  // namespace velto
