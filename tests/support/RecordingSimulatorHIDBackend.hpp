#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/ISimulatorHIDBackend.hpp"

namespace velto {

// A HID backend for tests: devices are whatever the test declares, and every
// message sent is written down as one line ("<udid> pointer 1 0.25 0.5 wait",
// "<udid> key 7 225 down nowait", ...). It can offer a digitizer, which the
// X11 backend cannot, so both branches of every touch can be exercised.
class RecordingSimulatorHIDBackend final : public ISimulatorHIDBackend {
public:
    explicit RecordingSimulatorHIDBackend(Capabilities capabilities = {true, false, true, true});

    // Declares a device; booted devices get clients.
    void setDevice(const std::string& udid, bool booted);
    // Messages whose line starts with "<udid> <kind>" (e.g. "A digitizer")
    // are refused from now on.
    void failMessages(const std::string& prefix);
    // Makes every client made so far report itself gone.
    void loseClients();

    // Called with each line as it is recorded, before the send returns.
    std::function<void(const std::string&)> onMessage;

    std::vector<std::string> messages() const;
    void clearMessages();
    int clientsMade() const;

    Capabilities load() override;
    ClientResult makeClient(const std::string& udid) override;

private:
    class Client;
    bool record(const std::string& line);

    const Capabilities capabilities_;
    mutable std::mutex lock_;
    std::map<std::string, bool> devices_;
    std::set<std::string> failing_;
    std::vector<std::string> messages_;
    std::vector<std::shared_ptr<Client>> clients_;
};

}  // namespace velto
