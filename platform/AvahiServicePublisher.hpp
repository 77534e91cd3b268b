#pragma once

#include "platform/IServicePublisher.hpp"

namespace velto {

// Announces services through the Avahi daemon on the system bus. Every
// publication has its own Avahi client on its own event thread, so
// publications never wait on each other.
class AvahiServicePublisher final : public IServicePublisher {
public:
    std::unique_ptr<IServicePublication> publish(const ServiceRegistration& registration,
                                                 StateHandler handler) override;
};

}  // namespace velto
