#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/wire/Error.hpp"

namespace velto {

// One DNS-SD service to announce on the local network.
struct ServiceRegistration {
    std::string name;                   // the instance name people see
    std::string type;                   // "_velto-ambervale._tcp"
    std::optional<std::string> domain;  // absent: the system's default (local)
    std::uint16_t port = 0;
    std::vector<std::pair<std::string, std::string>> txt;  // key, value

    bool operator==(const ServiceRegistration&) const = default;
};

struct ServicePublicationEvent {
    enum class State {
        registered,  // the name is ours and announced
        failed,      // refused, a name collision, or the daemon went away; no retry
    };
    State state = State::registered;
    std::string message;  // why it failed; empty when registered

    bool operator==(const ServicePublicationEvent&) const = default;
};

// The local announcement service cannot be reached at all (no daemon, no
// system bus): this host simply cannot advertise.
class ServicePublisherUnavailable : public Error {
public:
    explicit ServicePublisherUnavailable(const std::string& reason) : Error("ServicePublisher", 1, reason) {}
};

// A service while it is announced; destroying it withdraws the announcement,
// and its handler is not called again once the destructor has returned.
class IServicePublication {
public:
    virtual ~IServicePublication() = default;
};

class IServicePublisher {
public:
    using StateHandler = std::function<void(const ServicePublicationEvent&)>;

    virtual ~IServicePublisher() = default;

    // Starts announcing. The handler reports how the registration went, on
    // the publisher's own thread or, for a refusal noticed at once, inside
    // this call. Throws ServicePublisherUnavailable when there is nobody to
    // announce through.
    virtual std::unique_ptr<IServicePublication> publish(const ServiceRegistration& registration,
                                                         StateHandler handler) = 0;
};

}  // namespace velto
