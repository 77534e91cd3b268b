#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/IServicePublisher.hpp"

namespace velto {

// An IServicePublisher for tests: records what was published, keeps track of
// the publications still alive, and reports the events the test chooses.
class FakeServicePublisher final : public IServicePublisher {
public:
    FakeServicePublisher();

    std::unique_ptr<IServicePublication> publish(const ServiceRegistration& registration,
                                                 StateHandler handler) override;

    // Later publish calls throw ServicePublisherUnavailable(reason); none restores them.
    void setUnavailable(std::optional<std::string> reason);
    // Every registration ever asked for, in order.
    std::vector<ServiceRegistration> registrations() const;
    // Publications not yet withdrawn.
    std::size_t liveCount() const;
    // Reports an event to the newest live publication; false when there is none.
    bool report(const ServicePublicationEvent& event);

private:
    struct Live {
        StateHandler handler;
    };
    struct State {
        std::mutex mutex;
        std::vector<std::shared_ptr<Live>> live;
    };
    class Publication;

    std::shared_ptr<State> state_;
    std::vector<ServiceRegistration> registrations_;
    std::optional<std::string> unavailable_;
};

}  // namespace velto
