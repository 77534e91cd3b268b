#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "MacAmbervaleKit/reach/IUPnPPortMapper.hpp"

namespace velto::test {

// Port mapping for runtime tests: maps every port asked for on a gateway
// named "gateway" with a fixed public address, and never sends a packet.
class FakeUPnPPortMapper final : public IUPnPPortMapper {
public:
    boost::asio::awaitable<Session> mapPorts(std::vector<PortRequest> ports,
                                             std::optional<std::string>) override {
        Session made{"203.0.113.7", "gateway", {}};
        for (const auto& [port, name] : ports) made.mappings.push_back({port, port, "Velto-" + name});
        std::lock_guard lock(mutex_);
        session_ = made;
        co_return made;
    }
    boost::asio::awaitable<void> unmapAll() override {
        std::lock_guard lock(mutex_);
        session_.reset();
        co_return;
    }
    std::optional<Session> currentSession() const override {
        std::lock_guard lock(mutex_);
        if (!session_ || session_->mappings.empty()) return std::nullopt;
        return session_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<Session> session_;
};

}  // namespace velto::test
