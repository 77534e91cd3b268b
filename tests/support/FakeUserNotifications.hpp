#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/IUserNotifications.hpp"

namespace velto {

// Records notifications for tests; completions run at once, inline.
class FakeUserNotifications final : public IUserNotifications {
public:
    bool requestAuthorization() override {
        std::lock_guard lock(mutex_);
        ++authorizationRequests_;
        return authorized_;
    }

    void post(const UserNotification& notification, Completion completion = {}) override {
        std::optional<std::string> error;
        {
            std::lock_guard lock(mutex_);
            error = postError_;
            if (!error) posted_.push_back(notification);
        }
        if (completion) completion(error);
    }

    void setAuthorized(bool authorized) {
        std::lock_guard lock(mutex_);
        authorized_ = authorized;
    }
    // While set, posts fail with this reason and are not recorded.
    void setPostError(std::optional<std::string> error) {
        std::lock_guard lock(mutex_);
        postError_ = std::move(error);
    }
    std::vector<UserNotification> posted() const {
        std::lock_guard lock(mutex_);
        return posted_;
    }
    int authorizationRequests() const {
        std::lock_guard lock(mutex_);
        return authorizationRequests_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<UserNotification> posted_;
    std::optional<std::string> postError_;
    bool authorized_ = true;
    int authorizationRequests_ = 0;
};

}  // namespace velto
