// The stand-in simulator tool's device screens: each booted device gets a
// private Xvfb painted in the device's colour, named by `getenv DISPLAY`,
// captured by `io screenshot` and stopped by shutdown. The colour is computed
// here on its own from the udid (the first three bytes of its SHA-256).

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <openssl/sha.h>
#include <png.h>

#include <nlohmann/json.hpp>

#include <array>
#include <memory>

#include "MacAmbervaleKit/core/MainActor.hpp"
#include "MacAmbervaleKit/device/AmbervaleSimulatorShot.hpp"
#include "support/DisplayCloser.hpp"
#include "support/ListenerProcesses.hpp"
#include "support/SimulatorStandIn.hpp"

namespace velto {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kDisplayPhone = "5D0C1A7E-2B4F-4E61-8C3A-000000000001";
const std::string kWatch = "5D0C1A7E-2B4F-4E61-8C3A-000000000002";

struct Colour {
    int red, green, blue;
    bool operator==(const Colour&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Colour& colour) {
    return out << "rgb(" << colour.red << ", " << colour.green << ", " << colour.blue << ")";
}

Colour colourOf(const std::string& udid) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(udid.data()), udid.size(), digest.data());
    return {digest[0], digest[1], digest[2]};
}

using DisplayConnection = std::unique_ptr<Display, test::DisplayCloser>;

// XDestroyImage is a macro, so it cannot be a deleter itself.
struct ImageDestroyer {
    void operator()(XImage* image) const { XDestroyImage(image); }
};

// The root window's pixel at (x, y) of a 24-bit TrueColor display.
Colour rootPixel(Display* display, int x, int y) {
    std::unique_ptr<XImage, ImageDestroyer> image(
        XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap));
    const unsigned long pixel = XGetPixel(image.get(), 0, 0);
    return {static_cast<int>((pixel >> 16) & 0xff), static_cast<int>((pixel >> 8) & 0xff), static_cast<int>(pixel & 0xff)};
}

struct DecodedPNG {
    int width = 0;
    int height = 0;
    std::vector<Colour> pixels;
};

std::optional<DecodedPNG> decodePNG(const std::filesystem::path& file) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, file.c_str())) return std::nullopt;
    image.format = PNG_FORMAT_RGB;
    std::vector<png_byte> bytes(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, bytes.data(), 0, nullptr)) return std::nullopt;
    DecodedPNG decoded{static_cast<int>(image.width), static_cast<int>(image.height), {}};
    for (std::size_t i = 0; i + 2 < bytes.size(); i += 3) decoded.pixels.push_back({bytes[i], bytes[i + 1], bytes[i + 2]});
    return decoded;
}

class SimulatorStandInDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ProcessRunner::findExecutable("Xvfb", "/usr/bin:/bin")) GTEST_SKIP() << "Xvfb is not installed";
        test::writeFile(standIn / "devices.json", Json{{"devices", {{"com.apple.CoreSimulator.SimRuntime.iOS-17-2", {
            {{"udid", kDisplayPhone}, {"name", "Phone"}, {"state", "Shutdown"}, {"isAvailable", true}},
            {{"udid", kWatch}, {"name", "Small"}, {"state", "Shutdown"}, {"isAvailable", true},
             {"screenWidth", 200}, {"screenHeight", 240}}}}}}}.dump());
    }

    void boot(const std::string& udid) {
        const ProcessResult booted = standIn.simctl({"boot", udid});
        ASSERT_TRUE(booted.succeeded()) << booted.standardError;
    }
    std::string displayOf(const std::string& udid) {
        const ProcessResult result = standIn.simctl({"getenv", udid, "DISPLAY"});
        EXPECT_TRUE(result.succeeded()) << result.standardError;
        std::string name = result.standardOutput;
        if (!name.empty() && name.back() == '\n') name.pop_back();
        return name;
    }
    // The pid of the device's Xvfb, from the stand-in's bookkeeping in its table.
    pid_t serverOf(const std::string& udid) {
        const Json table = Json::parse(test::readFile(standIn / "devices.json"));
        for (const Json& device : table["devices"]["com.apple.CoreSimulator.SimRuntime.iOS-17-2"]) {
            if (device["udid"] == udid) return device.value("standinXvfbPid", -1);
        }
        return -1;
    }

    test::SimulatorStandIn standIn;
};

TEST_F(SimulatorStandInDisplay, BootGivesEachDeviceADisplayOfItsSizeInItsColour) {
    struct Case {
        std::string udid;
        int width, height;
    };
    const std::vector<Case> cases{{kDisplayPhone, 390, 844}, {kWatch, 200, 240}};
    std::set<std::string> names;
    for (const Case& device : cases) {
        boot(device.udid);
        const std::string name = displayOf(device.udid);
        ASSERT_TRUE(name.starts_with(":")) << name;
        names.insert(name);
        DisplayConnection display(XOpenDisplay(name.c_str()));
        ASSERT_TRUE(display) << name;
        EXPECT_EQ(DisplayWidth(display.get(), 0), device.width);
        EXPECT_EQ(DisplayHeight(display.get(), 0), device.height);
        EXPECT_EQ(rootPixel(display.get(), 0, 0), colourOf(device.udid));
        EXPECT_EQ(rootPixel(display.get(), device.width - 1, device.height - 1), colourOf(device.udid));
    }
    EXPECT_EQ(names.size(), 2u) << "each device has a display of its own";
    EXPECT_NE(colourOf(kDisplayPhone), colourOf(kWatch));

    const Json listed = Json::parse(standIn.simctl({"list", "devices", "-j"}).standardOutput);
    for (const Json& device : listed["devices"]["com.apple.CoreSimulator.SimRuntime.iOS-17-2"]) {
        EXPECT_EQ(device.size(), 4u) << "only the tool's own fields are listed: " << device.dump();
        EXPECT_EQ(device["state"], "Booted");
    }
}

TEST_F(SimulatorStandInDisplay, ASecondBootIsRefusedAsTheToolRefusesItAndKeepsTheFirstDisplay) {
    boot(kDisplayPhone);
    const std::string name = displayOf(kDisplayPhone);
    const pid_t server = serverOf(kDisplayPhone);

    const ProcessResult again = standIn.simctl({"boot", kDisplayPhone});
    EXPECT_EQ(again.exitCode, 149);
    EXPECT_EQ(again.standardError, "Unable to boot device in current state: Booted\n");
    EXPECT_EQ(again.standardOutput, "");
    EXPECT_EQ(displayOf(kDisplayPhone), name);
    EXPECT_EQ(serverOf(kDisplayPhone), server);
    EXPECT_EQ(::kill(server, 0), 0) << "the first display server still runs";
}

TEST_F(SimulatorStandInDisplay, AScreenshotIsAPNGOfTheDevicesWholeScreen) {
    boot(kWatch);
    const auto shot = standIn / "shot.png";
    const ProcessResult taken = standIn.simctl({"io", kWatch, "screenshot", shot.string()});
    ASSERT_TRUE(taken.succeeded()) << taken.standardError;

    const auto decoded = decodePNG(shot);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 200);
    EXPECT_EQ(decoded->height, 240);
    ASSERT_EQ(decoded->pixels.size(), 200u * 240u);
    EXPECT_EQ(std::count(decoded->pixels.begin(), decoded->pixels.end(), colourOf(kWatch)), 200 * 240);
}

// The host's own screenshot path against the stand-in: the bytes it answers
// are a PNG that pngcheck accepts, in the device's colour at its centre.
TEST_F(SimulatorStandInDisplay, TheHostsScreenshotOfABootedDeviceShowsItsScreen) {
    boot(kDisplayPhone);
    // The shot runs `xcrun` as the host does, found on the stand-in's PATH.
    class StandInPath final : public IProcessRunner {
    public:
        explicit StandInPath(std::map<std::string, std::string> environment) : environment_(std::move(environment)) {}
        ProcessResult run(const ProcessRequest& request) override {
            ProcessRequest routed = request;
            routed.environment = environment_;
            return ProcessRunner::shared().run(routed);
        }

    private:
        std::map<std::string, std::string> environment_;
    } runner(standIn.environment());
    MainActor actor;
    actor.start();
    const AmbervaleSimulatorShot shot(runner);
    const auto png = actor.run([&] { return shot.capture(kDisplayPhone); });
    actor.stop();
    ASSERT_TRUE(png.has_value());
    const auto file = standIn / "host-shot.png";
    test::writeFile(file, *png);
    if (ProcessRunner::findExecutable("pngcheck", "/usr/bin:/bin")) {
        ProcessRequest check;
        check.argv = {"pngcheck", file.string()};
        const ProcessResult checked = ProcessRunner::shared().run(check);
        EXPECT_TRUE(checked.succeeded()) << checked.standardOutput;
    }
    const auto decoded = decodePNG(file);
    ASSERT_TRUE(decoded);
    const std::size_t centre = static_cast<std::size_t>(decoded->height / 2) * decoded->width + decoded->width / 2;
    ASSERT_LT(centre, decoded->pixels.size());
    EXPECT_EQ(decoded->pixels[centre], colourOf(kDisplayPhone));
}

TEST_F(SimulatorStandInDisplay, AShutDownDeviceHasNoDisplayAndNoScreenshot) {
    const auto shot = standIn / "shot.png";
    const std::vector<std::vector<std::string>> commands{
        {"getenv", kDisplayPhone, "DISPLAY"},
        {"io", kDisplayPhone, "screenshot", shot.string()},
    };
    for (const auto& command : commands) {
        const ProcessResult refused = standIn.simctl(command);
        EXPECT_EQ(refused.exitCode, 149) << command[0];
        EXPECT_EQ(refused.standardError, "Unable to lookup in current state: Shutdown\n") << command[0];
        EXPECT_EQ(refused.standardOutput, "") << command[0];
    }
    EXPECT_FALSE(std::filesystem::exists(shot));
}

TEST_F(SimulatorStandInDisplay, ShutdownStopsTheDevicesDisplayServer) {
    boot(kDisplayPhone);
    boot(kWatch);
    const pid_t phoneServer = serverOf(kDisplayPhone);
    const pid_t watchServer = serverOf(kWatch);
    ASSERT_GT(phoneServer, 0);
    ASSERT_GT(watchServer, 0);

    ASSERT_TRUE(standIn.simctl({"shutdown", kDisplayPhone}).succeeded());
    // The stand-in waits for the server to end, so it has ended already.
    EXPECT_TRUE(test::endsWithin(phoneServer, 0ms));
    EXPECT_FALSE(test::endsWithin(watchServer, 0ms)) << "the other device's server runs on";
    EXPECT_EQ(standIn.simctl({"getenv", kDisplayPhone, "DISPLAY"}).exitCode, 149);

    ASSERT_TRUE(standIn.simctl({"shutdown", "all"}).succeeded());
    EXPECT_TRUE(test::endsWithin(watchServer, 0ms));
    const Json listed = Json::parse(standIn.simctl({"list", "devices", "-j"}).standardOutput);
    for (const Json& device : listed["devices"]["com.apple.CoreSimulator.SimRuntime.iOS-17-2"]) {
        EXPECT_EQ(device["state"], "Shutdown");
    }
    EXPECT_TRUE(standIn.simctl({"shutdown", "all"}).succeeded()) << "with nothing booted too";
}

}  // namespace
}  // namespace velto
