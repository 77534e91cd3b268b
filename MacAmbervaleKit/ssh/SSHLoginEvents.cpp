#include "MacAmbervaleKit/ssh/SSHLoginEvents.hpp"

#include <utility>

namespace velto {

void SSHLoginEvents::setOnLogin(Callback callback) {
    std::lock_guard guard(lock_);
    onLogin_ = std::move(callback);
}

void SSHLoginEvents::setOnLoginEnded(Callback callback) {
    std::lock_guard guard(lock_);
    onLoginEnded_ = std::move(callback);
}

// Called outside the lock: a callback may set the callbacks itself.
SSHLoginEvents::Callback SSHLoginEvents::callback(const Callback& member) const {
    std::lock_guard guard(lock_);
    return member;
}

std::uint64_t SSHLoginEvents::loginBegan() {
    const std::uint64_t login = ++lastLogin_;
    if (auto report = callback(onLogin_)) report(login);
    return login;
}

void SSHLoginEvents::loginEnded(std::uint64_t login) {
    if (auto report = callback(onLoginEnded_)) report(login);
}

}  // namespace velto
