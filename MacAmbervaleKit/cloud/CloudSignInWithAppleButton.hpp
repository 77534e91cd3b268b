#pragma once

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "MacAmbervaleKit/cloud/CloudMacBrowserOAuth.hpp"
#include "MacAmbervaleKit/core/Published.hpp"

namespace velto {

// What the account panel's provider sign-in button shows and does; the
// window draws it. Without the native facility (always, here) it is the
// browser face: a press runs one browser sign-in, and the button stays busy
// (disabled, dimmed) until that attempt has ended, whatever its outcome. Its
// words say what it runs, since this host has no sign-in of its own.
// Lives on the main actor.
class CloudSignInWithAppleButton {
public:
    static constexpr const char* label = "Sign in through the browser";
    static constexpr const char* accessibilityLabel = "Sign in through the browser";
    static constexpr double busyOpacity = 0.6;

    CloudSignInWithAppleButton(std::shared_ptr<CloudMacBrowserOAuth> oauth, CloudMacBrowserOAuth::OnDone onDone,
                               CloudMacBrowserOAuth::OnError onError);

    // True from a press until the sign-in it started returns.
    Published<bool> busy{false};

    bool isEnabled() const { return !busy.value(); }
    double opacity() const { return busy.value() ? busyOpacity : 1.0; }

    // The button's action; a press while busy does nothing.
    boost::asio::awaitable<void> press();

private:
    std::shared_ptr<CloudMacBrowserOAuth> oauth_;
    CloudMacBrowserOAuth::OnDone onDone_;
    CloudMacBrowserOAuth::OnError onError_;
};

}  // namespace velto
