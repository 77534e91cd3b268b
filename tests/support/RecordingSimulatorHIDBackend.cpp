#include "support/RecordingSimulatorHIDBackend.hpp"

#include <cstdio>

namespace velto {
namespace {

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

std::string waitWord(bool wait) { return wait ? "wait" : "nowait"; }

}  // namespace

class RecordingSimulatorHIDBackend::Client final : public ISimulatorHIDClient {
public:
    Client(RecordingSimulatorHIDBackend& backend, std::string udid) : backend_(backend), udid_(std::move(udid)) {}

    bool pointer(PointerEvent event, double x, double y, bool wait) override {
        return send("pointer " + std::to_string(static_cast<int>(event)) + " " + number(x) + " " + number(y), wait);
    }
    bool digitizer(DigitizerPhase phase, double x, double y, std::uint32_t identity, bool wait) override {
        return send("digitizer " + std::to_string(static_cast<int>(phase)) + " " + number(x) + " " + number(y) +
                        " id=" + std::to_string(identity),
                    wait);
    }
    bool button(std::uint32_t code, bool down, bool wait) override {
        return send("button " + std::to_string(code) + (down ? " down" : " up"), wait);
    }
    bool key(std::uint32_t page, std::uint32_t usage, bool down, bool wait) override {
        return send("key " + std::to_string(page) + " " + std::to_string(usage) + (down ? " down" : " up"), wait);
    }
    bool isAlive() const override { return alive_; }
    void lose() { alive_ = false; }

private:
    bool send(const std::string& what, bool wait) { return backend_.record(udid_ + " " + what + " " + waitWord(wait)); }

    RecordingSimulatorHIDBackend& backend_;
    const std::string udid_;
    bool alive_ = true;
};

RecordingSimulatorHIDBackend::RecordingSimulatorHIDBackend(Capabilities capabilities) : capabilities_(capabilities) {}

void RecordingSimulatorHIDBackend::setDevice(const std::string& udid, bool booted) {
    std::lock_guard guard(lock_);
    devices_[udid] = booted;
}

void RecordingSimulatorHIDBackend::failMessages(const std::string& prefix) {
    std::lock_guard guard(lock_);
    failing_.insert(prefix);
}

void RecordingSimulatorHIDBackend::loseClients() {
    std::lock_guard guard(lock_);
    for (const auto& client : clients_) client->lose();
}

std::vector<std::string> RecordingSimulatorHIDBackend::messages() const {
    std::lock_guard guard(lock_);
    return messages_;
}

void RecordingSimulatorHIDBackend::clearMessages() {
    std::lock_guard guard(lock_);
    messages_.clear();
}

int RecordingSimulatorHIDBackend::clientsMade() const {
    std::lock_guard guard(lock_);
    return static_cast<int>(clients_.size());
}

ISimulatorHIDBackend::Capabilities RecordingSimulatorHIDBackend::load() { return capabilities_; }

ISimulatorHIDBackend::ClientResult RecordingSimulatorHIDBackend::makeClient(const std::string& udid) {
    std::lock_guard guard(lock_);
    const auto device = devices_.find(udid);
    if (device == devices_.end()) return SimulatorHIDClientError{2, "No SimDevice for " + udid};
    if (!device->second) return SimulatorHIDClientError{3, "Simulator is not Booted"};
    auto client = std::make_shared<Client>(*this, udid);
    clients_.push_back(client);
    return client;
}

bool RecordingSimulatorHIDBackend::record(const std::string& line) {
    bool refused = false;
    {
        std::lock_guard guard(lock_);
        for (const auto& prefix : failing_) refused = refused || line.starts_with(prefix);
        messages_.push_back(line + (refused ? " refused" : ""));
    }
    if (onMessage) onMessage(line);
    return !refused;
}

}  // namespace velto
