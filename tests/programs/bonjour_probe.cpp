// Runs the Bonjour advertiser through the real Avahi publisher for the
// end-to-end test. Arguments: name sshPort agentPort mediaPort [key=value ...]
// (extra TXT entries). Writes one line per event on standard output:
//   "port <n>"               the port the registration carries
//   "state registered"       the name is ours (the advertiser has seen it)
//   "state failed: <why>"    the registration was refused
//   "unavailable: <why>"     nothing to announce through
//   "advertising <0|1>"      answer to the command "status"
// Reads commands on standard input: "status", and "stop" (or end of input),
// which stops the advertiser, flushes the log and exits 0.
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <string>

#include "MacAmbervaleKit/runtime/BonjourAdvertiser.hpp"
#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "platform/AvahiServicePublisher.hpp"

namespace {

std::mutex outputMutex;

void say(const std::string& line) {
    std::lock_guard lock(outputMutex);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// The Avahi publisher, with every event told on standard output once the
// advertiser has taken it in.
class ReportingPublisher final : public velto::IServicePublisher {
public:
    std::unique_ptr<velto::IServicePublication> publish(const velto::ServiceRegistration& registration,
                                                        StateHandler handler) override {
        say("port " + std::to_string(registration.port));
        try {
            return avahi_.publish(registration, [handler](const velto::ServicePublicationEvent& event) {
                handler(event);
                bool ok = event.state == velto::ServicePublicationEvent::State::registered;
                say(ok ? "state registered" : "state failed: " + event.message);
            });
        } catch (const velto::ServicePublisherUnavailable& error) {
            say(std::string("unavailable: ") + error.what());
            throw;
        }
    }

private:
    velto::AvahiServicePublisher avahi_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::cerr << "usage: bonjour_probe name sshPort agentPort mediaPort [key=value ...]\n";
        return 2;
    }
    std::map<std::string, std::string> extra;
    for (int i = 5; i < argc; ++i) {
        std::string entry = argv[i];
        auto equals = entry.find('=');
        if (equals == std::string::npos) return 2;
        extra[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    velto::BonjourAdvertiser advertiser(std::make_shared<ReportingPublisher>());
    try {
        advertiser.start(argv[1], std::stoi(argv[2]), std::stoi(argv[3]), std::stoi(argv[4]), extra);
    } catch (const std::exception& error) {
        std::cerr << "start failed: " << error.what() << "\n";
        return 1;
    }
    std::string command;
    while (std::getline(std::cin, command) && command != "stop") {
        if (command == "status") say(std::string("advertising ") + (advertiser.isAdvertising() ? "1" : "0"));
    }
    advertiser.stop();
    velto::AmbervaleFileLogger::logLineSync("probe stopped", "test");
    return 0;
}
