#pragma once

#include <mutex>
#include <optional>

#include "platform/IDesktopPermissions.hpp"

namespace velto {

// Desktop permissions a test sets by hand; counts the capture probes and the
// requests for input injection.
class FakeDesktopPermissions final : public IDesktopPermissions {
public:
    bool screenCapturePreflight() override {
        std::lock_guard lock(mutex_);
        return preflight_;
    }
    std::optional<ScreenCaptureFailure> shareableContent() override {
        std::lock_guard lock(mutex_);
        ++contentRequests_;
        return contentFailure_;
    }
    bool accessibilityTrusted() override {
        std::lock_guard lock(mutex_);
        return trusted_;
    }
    bool requestAccessibility() override {
        std::lock_guard lock(mutex_);
        ++accessibilityRequests_;
        if (grantOnRequest_) trusted_ = true;
        return trusted_;
    }

    void setPreflight(bool passes) {
        std::lock_guard lock(mutex_);
        preflight_ = passes;
    }
    // Nothing: listing works.
    void setContentFailure(std::optional<ScreenCaptureFailure> failure) {
        std::lock_guard lock(mutex_);
        contentFailure_ = std::move(failure);
    }
    void setTrusted(bool trusted) {
        std::lock_guard lock(mutex_);
        trusted_ = trusted;
    }
    // While set, a request for input injection grants it.
    void setGrantOnRequest(bool grants) {
        std::lock_guard lock(mutex_);
        grantOnRequest_ = grants;
    }
    int contentRequests() const {
        std::lock_guard lock(mutex_);
        return contentRequests_;
    }
    int accessibilityRequests() const {
        std::lock_guard lock(mutex_);
        return accessibilityRequests_;
    }

private:
    mutable std::mutex mutex_;
    bool preflight_ = true;
    std::optional<ScreenCaptureFailure> contentFailure_;
    bool trusted_ = true;
    bool grantOnRequest_ = false;
    int contentRequests_ = 0;
    int accessibilityRequests_ = 0;
};

}  // namespace velto
