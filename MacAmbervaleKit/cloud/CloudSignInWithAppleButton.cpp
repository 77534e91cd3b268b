#include "MacAmbervaleKit/cloud/CloudSignInWithAppleButton.hpp"

namespace velto {

CloudSignInWithAppleButton::CloudSignInWithAppleButton(std::shared_ptr<CloudMacBrowserOAuth> oauth,
                                                       CloudMacBrowserOAuth::OnDone onDone,
                                                       CloudMacBrowserOAuth::OnError onError)
    : oauth_(std::move(oauth)), onDone_(std::move(onDone)), onError_(std::move(onError)) {}

boost::asio::awaitable<void> CloudSignInWithAppleButton::press() {
    if (busy.value()) co_return;
    busy.set(true);
    auto signIn = oauth_->start(onDone_, onError_);
    co_await std::move(signIn);
    busy.set(false);
}

}  // namespace velto
