#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "platform/ILoginItem.hpp"
#include "protocol/wire/Error.hpp"

namespace velto {

// A login item a test sets by hand. Registering makes it enabled and
// unregistering makes it not registered, unless the test made changes fail.
class FakeLoginItem final : public ILoginItem {
public:
    LoginItemStatus status() const override {
        std::lock_guard lock(mutex_);
        return status_;
    }
    void registerItem() override {
        std::lock_guard lock(mutex_);
        ++registrations_;
        if (failure_) throw Error("LoginItem", 1, *failure_);
        status_ = LoginItemStatus::enabled;
    }
    void unregisterItem() override {
        std::lock_guard lock(mutex_);
        ++unregistrations_;
        if (failure_) throw Error("LoginItem", 2, *failure_);
        status_ = LoginItemStatus::notRegistered;
    }

    void setStatus(LoginItemStatus status) {
        std::lock_guard lock(mutex_);
        status_ = status;
    }
    // While set, changes throw with this message and change nothing.
    void setFailure(std::optional<std::string> message) {
        std::lock_guard lock(mutex_);
        failure_ = std::move(message);
    }
    int registrations() const {
        std::lock_guard lock(mutex_);
        return registrations_;
    }
    int unregistrations() const {
        std::lock_guard lock(mutex_);
        return unregistrations_;
    }

private:
    mutable std::mutex mutex_;
    LoginItemStatus status_ = LoginItemStatus::notRegistered;
    std::optional<std::string> failure_;
    int registrations_ = 0;
    int unregistrations_ = 0;
};

}  // namespace velto
