#include "app/ui/AmbervaleActions.hpp"

#include "MacAmbervaleKit/runtime/AmbervaleRuntime.hpp"

namespace velto::AmbervaleActions {

boost::asio::awaitable<void> toggleAccepting(std::shared_ptr<AmbervaleRuntime> runtime) {
    if (runtime->isRunning.value()) {
        co_await runtime->stopAccepting();
    } else {
        co_await runtime->startAccepting();
    }
}

boost::asio::awaitable<void> toggleRemoteAccess(std::shared_ptr<AmbervaleRuntime> runtime) {
    if (runtime->remoteAccessEnabled.value()) {
        co_await runtime->disableRemoteAccess(false);
    } else {
        co_await runtime->enableRemoteAccess();
    }
}

boost::asio::awaitable<void> prepareToQuit(std::shared_ptr<AmbervaleRuntime> runtime) {
    co_await runtime->stopAccepting();
    runtime->prepareForExit();
}

}  // namespace velto::AmbervaleActions
