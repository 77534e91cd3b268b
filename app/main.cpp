#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QApplication>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/HostStop.hpp"
#include "MacAmbervaleKit/core/MainActor.hpp"
#include "MacAmbervaleKit/core/PeerProofs.hpp"
#include "app/HeadlessHost.hpp"
#include "app/ui/DisplayAvailability.hpp"
#include "app/ui/FontConfigWarmUp.hpp"
#include "app/ui/LibraryLeakSuppressions.hpp"
#include "app/ui/VeltoMacAmbervaleApp.hpp"
#include "platform/DescriptorLimit.hpp"
#include "platform/HostCgroupLeaf.hpp"
#include "platform/MallocTuning.hpp"
#include "platform/SingleInstanceURLForwarder.hpp"
#include "protocol/wire/AmbervaleBonjour.hpp"
#include "protocol/wire/AmbervaleHostInfo.hpp"

extern "C" const char* __lsan_default_suppressions() { return velto::kLibraryLeakSuppressions; }

namespace {

constexpr const char* kUsage =
    "usage: VeltoMacAmbervale [--headless] [--listen-host HOST] [--ssh-port N] [--agent-port N]\n"
    "                         [--media-port N] [--media-http-port N] [--input-port N]\n"
    "                         [URL]\n"
    "       VeltoMacAmbervale --version\n";

// With a display the owner gets the tray and the window; --headless, no
// DISPLAY, or a display that refuses us runs the runtime alone.
bool wantsWindow(const std::vector<std::string>& arguments) {
    for (const auto& argument : arguments) {
        if (argument == "--headless") return false;
    }
    if (const auto reason = velto::displayUnavailableReason()) {
        std::cerr << "VeltoMacAmbervale: " << *reason << "; running headless\n";
        return false;
    }
    return true;
}

// The forwarder's answer as this launch's exit status, or none to go on as the host.
std::optional<int> handOver(const std::string& request) {
    using velto::SingleInstanceURLForwarder;
    const auto folder = SingleInstanceURLForwarder::defaultFolder();
    if (!folder) return std::nullopt;
    switch (SingleInstanceURLForwarder::forward(*folder, request)) {
        case SingleInstanceURLForwarder::Delivery::delivered:
            return 0;
        case SingleInstanceURLForwarder::Delivery::refused:
            std::cerr << "VeltoMacAmbervale: the running host did not take the request\n";
            return 1;
        case SingleInstanceURLForwarder::Delivery::noRunningHost:
            break;
    }
    return std::nullopt;
}

int runWindowApp(int argc, char** argv, const velto::HeadlessHost::Options& options) {
    using namespace velto;
    FontConfigWarmUp fonts;
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("VeltoMacAmbervale"));
    QApplication::setApplicationDisplayName(QStringLiteral("Velto Mac Ambervale"));
    MainActor actor;
    actor.start();
    int status = 0;
    {
        VeltoMacAmbervaleApp app(actor, options);
        app.start();
        status = QApplication::exec();
        app.finish();
    }
    actor.stop();
    // The actor must outlive what still resumes on it: blocked work past the
    // bound is left, and the process ends without destroying the actor.
    HostStop::endOrAbandon(status, HostStop::blockedWorkBound);
    return status;
}

// End-to-end tests shorten how long a closed connection's proof lasts, so
// they can watch it run out, and how long the media port waits for a proof
// before it refuses a viewer, so each refusal they watch does not take ten
// seconds; nothing else reads this.
void applyProofWindowForTests() {
    const char* seconds = std::getenv("VELTO_PEER_PROOF_SECONDS");
    if (!seconds || !*seconds) return;
    char* end = nullptr;
    const long value = std::strtol(seconds, &end, 10);
    if (*end == '\0' && value >= 0 && value <= 60) {
        velto::PeerProofs::shared()->setLingering(std::chrono::seconds(value));
        velto::PeerProofs::shared()->setProofWait(std::chrono::seconds(value));
    }
}

// Where teammates' groups go and their limits come from decides whether a
// teammate's program may start at all: the owner reads it in the log.
void reportCgroupLeaf(const velto::HostCgroupLeaf::Outcome& outcome) {
    std::string line;
    if (outcome.group.empty()) {
        line = "no delegated control group for teammates' limits: " + outcome.reason +
               "; the host stays in its own group";
    } else if (!outcome.reason.empty()) {
        line = "teammates' control groups go in " + outcome.group +
               ", which cannot hand every limit down (cgroup v1 may carry the rest): " + outcome.reason;
    } else {
        line = "teammates' control groups go in " + outcome.group + ", which hands their limits down";
    }
    std::cerr << "VeltoMacAmbervale: " << line << "\n";
    velto::AmbervaleFileLogger::logLine(line, "teammates");
}

}  // namespace

int main(int argc, char** argv) {
    using namespace velto;
    velto::MallocTuning::keepFreedMemory();
    velto::DescriptorLimit::raiseToHardLimit();
    applyProofWindowForTests();
    std::vector<std::string> arguments(argv + 1, argv + argc);
    for (const auto& argument : arguments) {
        if (argument == "--version") {
            const auto info = AmbervaleHostInfo::current(AmbervaleBonjour::defaultInputPort);
            std::cout << "VeltoMacAmbervale " << info.marketingVersion << " (" << info.build << ")\n";
            return 0;
        }
        if (argument == "--help" || argument == "-h") {
            std::cout << kUsage;
            return 0;
        }
    }
    HeadlessHost::Options options;
    try {
        options = HeadlessHost::parse(arguments);
    } catch (const std::invalid_argument& error) {
        std::cerr << "VeltoMacAmbervale: " << error.what() << "\n" << kUsage;
        return 2;
    }
    const bool window = wantsWindow(arguments);
    // A launch with a URL (the callback scheme's desktop entry) hands it to
    // the host already running and ends, and so does a second window launch,
    // which asks for the window; with none running this launch is the host.
    if (options.openURL) {
        if (const auto status = handOver(*options.openURL)) return *status;
    } else if (window) {
        if (const auto status = handOver(VeltoMacAmbervaleApp::showWindowRequest)) return *status;
    }
    // Before the host starts threads or children: the move takes the whole
    // process, and its children start where it is.
    reportCgroupLeaf(HostCgroupLeaf::enter());
    if (!window) return HeadlessHost::run(options);
    return runWindowApp(argc, argv, options);
}
