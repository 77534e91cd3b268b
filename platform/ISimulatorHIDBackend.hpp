#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

namespace velto {

// One device's HID connection: what the simulator HID layer sends through.
// Coordinates are normalised to the device's screen and already clamped to
// 0...1. "wait" asks for the message to have reached the device before the
// call returns; without it the message is only queued. Every call answers
// whether the message was handed over.
class ISimulatorHIDClient {
public:
    // Pointer event kinds, numbered as the simulator's own pointer messages are.
    enum class PointerEvent : int { down = 1, up = 2, dragged = 6 };
    // Digitizer (finger) phases.
    enum class DigitizerPhase : int { down = 0, move = 1, up = 2 };

    virtual ~ISimulatorHIDClient() = default;

    virtual bool pointer(PointerEvent event, double x, double y, bool wait) = 0;
    virtual bool digitizer(DigitizerPhase phase, double x, double y, std::uint32_t identity, bool wait) = 0;
    // A hardware button by its simulator button code (0 home, 1 lock, ...).
    virtual bool button(std::uint32_t code, bool down, bool wait) = 0;
    // A raw HID key event: usage page and usage of the USB HID usage tables.
    virtual bool key(std::uint32_t page, std::uint32_t usage, bool down, bool wait) = 0;

    // False once the device's connection is gone for good; the HID layer then
    // makes a new client on the next event.
    virtual bool isAlive() const { return true; }
};

// Why a device has no HID client. Codes: 1 no backend, 2 no such device,
// 3 not booted, 4 no way to inject on the device, 5 the connection fails.
struct SimulatorHIDClientError {
    int code = 0;
    std::string message;
};

// What delivers HID messages to simulators on this host.
class ISimulatorHIDBackend {
public:
    // Which kinds of message the backend can send at all.
    struct Capabilities {
        bool pointer = false;
        bool digitizer = false;
        bool buttons = false;
        bool keyboard = false;

        // Enough to send anything.
        bool any() const { return pointer || digitizer || buttons || keyboard; }
    };

    using ClientResult = std::variant<std::shared_ptr<ISimulatorHIDClient>, SimulatorHIDClientError>;

    virtual ~ISimulatorHIDBackend() = default;

    // Looks for the backend's means; called once by the HID layer.
    virtual Capabilities load() = 0;
    // Makes a client for the device with this udid.
    virtual ClientResult makeClient(const std::string& udid) = 0;
};

}  // namespace velto
