#pragma once

#include <functional>
#include <optional>
#include <string>

namespace velto {

// One notice for the owner, shown at once.
struct UserNotification {
    // "client-connected-<UUID>", "cloud-session-ended", ...; a notification
    // posted with the identifier of an earlier one replaces it.
    std::string identifier;
    std::string title;
    std::string body;
    // The default sound, or none.
    bool sound = true;
};

// The desktop's notifications.
class IUserNotifications {
public:
    // Called once per post with nothing when the notification was handed
    // over, or the reason it was not. May run on any thread.
    using Completion = std::function<void(std::optional<std::string> error)>;

    virtual ~IUserNotifications() = default;

    // Whether notifications reach the owner's desktop. Posting works either
    // way; the answer is for the log.
    virtual bool requestAuthorization() = 0;
    // Never blocks on the desktop; `completion` may be empty.
    virtual void post(const UserNotification& notification, Completion completion = {}) = 0;
};

}  // namespace velto
