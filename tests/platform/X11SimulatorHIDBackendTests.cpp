// The XTest HID backend against the stand-in simulator tool: events land on
// the booted device's own display, never on another one.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <cstdlib>
#include <memory>

#include <nlohmann/json.hpp>

#include "platform/X11SimulatorHIDBackend.hpp"
#include "support/SimulatorStandIn.hpp"
#include "support/VirtualDisplay.hpp"

namespace velto {
namespace {

using Json = nlohmann::json;

const std::string kPhone = "5D0C1A7E-2B4F-4E61-8C3A-00000000A001";
const std::string kPad = "5D0C1A7E-2B4F-4E61-8C3A-00000000A002";

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayConnection = std::unique_ptr<Display, DisplayCloser>;

// A client on a display that hears every pointer and key event on its root.
DisplayConnection watchRoot(const std::string& name) {
    DisplayConnection display(XOpenDisplay(name.c_str()));
    if (!display) return display;
    XSelectInput(display.get(), DefaultRootWindow(display.get()),
                 ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask);
    XSync(display.get(), False);
    return display;
}

// The next event, waiting for it at most 10 s.
std::optional<XEvent> nextEvent(Display* display) {
    while (!XPending(display)) {
        pollfd readable{ConnectionNumber(display), POLLIN, 0};
        if (::poll(&readable, 1, 10000) != 1) return std::nullopt;
    }
    XEvent event;
    XNextEvent(display, &event);
    return event;
}

std::string keysymOf(XEvent& event) {
    const KeySym symbol = XLookupKeysym(&event.xkey, 0);
    const char* name = XKeysymToString(symbol);
    return name ? name : "";
}

TEST(X11SimulatorHIDBackend, UsagesAndButtonsMapToKeysyms) {
    const std::pair<std::uint32_t, const char*> usages[] = {
        {4, "a"},          {29, "z"},         {30, "1"},       {38, "9"},         {39, "0"},
        {40, "Return"},    {41, "Escape"},    {42, "BackSpace"}, {43, "Tab"},     {44, "space"},
        {45, "minus"},     {49, "backslash"}, {52, "apostrophe"}, {56, "slash"},  {58, "F1"},
        {69, "F12"},       {74, "Home"},      {75, "Prior"},   {76, "Delete"},    {78, "Next"},
        {82, "Up"},        {224, "Control_L"}, {225, "Shift_L"}, {226, "Alt_L"},  {227, "Super_L"}};
    for (const auto& [usage, name] : usages) EXPECT_EQ(X11SimulatorHIDBackend::keysymNameForUsage(usage), name) << usage;
    for (const std::uint32_t usage : {0u, 3u, 50u, 57u, 70u, 83u, 228u}) {
        EXPECT_EQ(X11SimulatorHIDBackend::keysymNameForUsage(usage), std::nullopt) << usage;
    }
    const std::pair<std::uint32_t, const char*> buttons[] = {
        {0, "XF86HomePage"}, {1, "XF86PowerOff"}, {3000, "XF86Sleep"}, {0x400002, "XF86AudioMedia"}};
    for (const auto& [code, name] : buttons) EXPECT_EQ(X11SimulatorHIDBackend::keysymNameForButton(code), name);
    EXPECT_EQ(X11SimulatorHIDBackend::keysymNameForButton(7), std::nullopt);
}

TEST(X11SimulatorHIDBackend, PointsLandOnPixelsInsideTheScreen) {
    const std::tuple<double, int, int> cases[] = {{0.25, 390, 97}, {0.5, 844, 422}, {0, 390, 0},
                                                  {1, 390, 389},   {1.7, 844, 843}, {-1, 844, 0}};
    for (const auto& [normalised, size, pixel] : cases) {
        EXPECT_EQ(X11SimulatorHIDBackend::pixelFor(normalised, size), pixel) << normalised << " of " << size;
    }
}

class X11SimulatorHIDBackendOnDevices : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ProcessRunner::findExecutable("Xvfb", "/usr/bin:/bin")) GTEST_SKIP() << "Xvfb is not installed";
        test::writeFile(standIn / "devices.json",
                        Json{{"devices",
                              {{"com.apple.CoreSimulator.SimRuntime.iOS-17-2",
                                {{{"udid", kPhone}, {"name", "Phone"}, {"state", "Shutdown"}, {"isAvailable", true}},
                                 {{"udid", kPad}, {"name", "Pad"}, {"state", "Shutdown"}, {"isAvailable", true}}}}}}}
                            .dump());
    }

    std::string boot(const std::string& udid) {
        const ProcessResult booted = standIn.simctl({"boot", udid});
        EXPECT_TRUE(booted.succeeded()) << booted.standardError;
        std::string name = standIn.simctl({"getenv", udid, "DISPLAY"}).standardOutput;
        if (!name.empty() && name.back() == '\n') name.pop_back();
        return name;
    }

    std::shared_ptr<ISimulatorHIDClient> client(X11SimulatorHIDBackend& backend, const std::string& udid) {
        auto made = backend.makeClient(udid);
        if (auto* error = std::get_if<SimulatorHIDClientError>(&made)) {
            ADD_FAILURE() << "no client: " << error->code << " " << error->message;
            return nullptr;
        }
        return std::get<std::shared_ptr<ISimulatorHIDClient>>(made);
    }

    test::SimulatorStandIn standIn;
};

TEST_F(X11SimulatorHIDBackendOnDevices, IsAvailableWhereTheSimulatorToolIsOnThePath) {
    EXPECT_TRUE(X11SimulatorHIDBackend(standIn.environment()).load().pointer);
    const auto without = X11SimulatorHIDBackend(std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}}).load();
    EXPECT_FALSE(without.any());
}

TEST_F(X11SimulatorHIDBackendOnDevices, RefusesUnknownAndShutDownDevices) {
    X11SimulatorHIDBackend backend(standIn.environment());
    const auto unknown = backend.makeClient("00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(std::get<SimulatorHIDClientError>(unknown).code, 2);
    const auto shutDown = backend.makeClient(kPhone);
    EXPECT_EQ(std::get<SimulatorHIDClientError>(shutDown).code, 3);
}

TEST_F(X11SimulatorHIDBackendOnDevices, EventsReachTheDeviceDisplayAndNoOther) {
    test::VirtualDisplay owner;
    ASSERT_FALSE(owner.name().empty());
    const std::string phoneDisplay = boot(kPhone);
    const std::string padDisplay = boot(kPad);
    DisplayConnection phone = watchRoot(phoneDisplay);
    DisplayConnection pad = watchRoot(padDisplay);
    DisplayConnection desktop = watchRoot(owner.name());
    ASSERT_TRUE(phone && pad && desktop);

    X11SimulatorHIDBackend backend(standIn.environment());
    ASSERT_TRUE(backend.load().pointer);
    std::string lowerCase = kPhone;
    for (char& c : lowerCase) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto hid = client(backend, lowerCase);
    ASSERT_TRUE(hid);
    ASSERT_TRUE(hid->pointer(ISimulatorHIDClient::PointerEvent::down, 0.25, 0.5, true));
    ASSERT_TRUE(hid->pointer(ISimulatorHIDClient::PointerEvent::up, 0.25, 0.5, true));
    ASSERT_TRUE(hid->key(7, 29, true, true));
    ASSERT_TRUE(hid->key(7, 29, false, true));
    ASSERT_TRUE(hid->button(0, true, true));
    ASSERT_TRUE(hid->button(0, false, true));
    EXPECT_FALSE(hid->key(9, 29, true, true)) << "only the keyboard page has keys";
    EXPECT_FALSE(hid->digitizer(ISimulatorHIDClient::DigitizerPhase::down, 0.5, 0.5, 1, true));

    auto press = nextEvent(phone.get());
    ASSERT_TRUE(press);
    EXPECT_EQ(press->type, ButtonPress);
    EXPECT_EQ(press->xbutton.button, 1u);
    EXPECT_EQ(press->xbutton.x_root, 97);
    EXPECT_EQ(press->xbutton.y_root, 422);
    auto release = nextEvent(phone.get());
    ASSERT_TRUE(release);
    EXPECT_EQ(release->type, ButtonRelease);
    for (const char* expected : {"z", "z", "XF86HomePage", "XF86HomePage"}) {
        auto key = nextEvent(phone.get());
        ASSERT_TRUE(key);
        EXPECT_TRUE(key->type == KeyPress || key->type == KeyRelease);
        EXPECT_EQ(keysymOf(*key), expected);
    }

    for (Display* other : {pad.get(), desktop.get()}) {
        XSync(other, False);
        EXPECT_EQ(XPending(other), 0) << "events leaked to " << DisplayString(other);
    }
}

TEST_F(X11SimulatorHIDBackendOnDevices, NeverOpensTheOwnersDisplay) {
    const std::string phoneDisplay = boot(kPhone);
    const char* previous = std::getenv("DISPLAY");
    const std::string saved = previous ? previous : "";
    ::setenv("DISPLAY", (phoneDisplay + ".0").c_str(), 1);
    X11SimulatorHIDBackend backend(standIn.environment());
    const auto refused = backend.makeClient(kPhone);
    if (saved.empty()) {
        ::unsetenv("DISPLAY");
    } else {
        ::setenv("DISPLAY", saved.c_str(), 1);
    }
    ASSERT_TRUE(std::holds_alternative<SimulatorHIDClientError>(refused));
    EXPECT_EQ(std::get<SimulatorHIDClientError>(refused).code, 5);
}

TEST_F(X11SimulatorHIDBackendOnDevices, AClientWhoseDisplayWentAwayReportsItselfGone) {
    boot(kPhone);
    X11SimulatorHIDBackend backend(standIn.environment());
    auto hid = client(backend, kPhone);
    ASSERT_TRUE(hid);
    ASSERT_TRUE(standIn.simctl({"shutdown", kPhone}).succeeded());
    EXPECT_FALSE(hid->pointer(ISimulatorHIDClient::PointerEvent::down, 0.5, 0.5, true));
    EXPECT_FALSE(hid->isAlive());
}

}  // namespace
}  // namespace velto
