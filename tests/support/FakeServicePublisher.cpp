#include "support/FakeServicePublisher.hpp"

#include <algorithm>

namespace velto {

class FakeServicePublisher::Publication final : public IServicePublication {
public:
    Publication(std::shared_ptr<State> state, std::shared_ptr<Live> live)
        : state_(std::move(state)), live_(std::move(live)) {}
    ~Publication() override {
        std::lock_guard lock(state_->mutex);
        std::erase(state_->live, live_);
    }

private:
    std::shared_ptr<State> state_;
    std::shared_ptr<Live> live_;
};

FakeServicePublisher::FakeServicePublisher() : state_(std::make_shared<State>()) {}

std::unique_ptr<IServicePublication> FakeServicePublisher::publish(const ServiceRegistration& registration,
                                                                   StateHandler handler) {
    std::lock_guard lock(state_->mutex);
    registrations_.push_back(registration);
    if (unavailable_) throw ServicePublisherUnavailable(*unavailable_);
    auto live = std::make_shared<Live>(Live{std::move(handler)});
    state_->live.push_back(live);
    return std::make_unique<Publication>(state_, live);
}

void FakeServicePublisher::setUnavailable(std::optional<std::string> reason) {
    std::lock_guard lock(state_->mutex);
    unavailable_ = std::move(reason);
}

std::vector<ServiceRegistration> FakeServicePublisher::registrations() const {
    std::lock_guard lock(state_->mutex);
    return registrations_;
}

std::size_t FakeServicePublisher::liveCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->live.size();
}

bool FakeServicePublisher::report(const ServicePublicationEvent& event) {
    std::shared_ptr<Live> newest;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->live.empty()) return false;
        newest = state_->live.back();
    }
    if (newest->handler) newest->handler(event);
    return true;
}

}  // namespace velto
