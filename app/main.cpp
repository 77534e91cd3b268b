#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/HeadlessHost.hpp"
#include "platform/SingleInstanceURLForwarder.hpp"
#include "protocol/wire/AmbervaleBonjour.hpp"
#include "protocol/wire/AmbervaleHostInfo.hpp"

namespace {

constexpr const char* kUsage =
    "usage: VeltoMacAmbervale [--headless] [--listen-host HOST] [--ssh-port N] [--agent-port N]\n"
    "                         [--media-port N] [--media-http-port N] [--input-port N]\n"
    "                         [URL]\n"
    "       VeltoMacAmbervale --version\n";

}  // namespace

int main(int argc, char** argv) {
    using namespace velto;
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
    // A launch with a URL (the callback scheme's desktop entry) hands it to
    // the host already running and ends; with none running it is the host.
    if (options.openURL) {
        if (const auto folder = SingleInstanceURLForwarder::defaultFolder()) {
            switch (SingleInstanceURLForwarder::forward(*folder, *options.openURL)) {
                case SingleInstanceURLForwarder::Delivery::delivered:
                    return 0;
                case SingleInstanceURLForwarder::Delivery::refused:
                    std::cerr << "VeltoMacAmbervale: the running host did not take the URL\n";
                    return 1;
                case SingleInstanceURLForwarder::Delivery::noRunningHost:
                    break;
            }
        }
    }
    // There is no window yet: with or without a display the host runs headless.
    return HeadlessHost::run(options);
}
