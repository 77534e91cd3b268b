// The UPnP port mapper against a real gateway, for end-to-end tests and the
// UPnP bench, run inside the test's LAN namespace. Discovery takes the
// machine's own interface list and default route, as in the host.
//
//   upnp_mapper <log folder> [multicast seconds [unicast seconds]]
//
// The SSDP search windows are the host's (5 s and 3 s) unless given: a test
// whose gateway answers within a known time need not wait out the rest.
// Standard input, one command per line; one JSON line answers each:
//   map PORT:NAME...   {"publicIP", "gatewayName", "mappings": [[ext, int, description]...]}
//                      or {"error": message}
//   unmap              {"ok": true}
//   discover           {"controlURL", "serviceType"} of the gateway found
//   session            the current session as for map, or {"session": null}
//   bench N CLIENT     after a map has found the gateway: N rounds of three
//                      AddPortMapping (for CLIENT) then three
//                      DeletePortMapping calls, {"seconds": total}
// The host log (category "upnp") goes to <log folder>/ambervale.log.

#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/reach/UPnPPortMapper.hpp"
#include "protocol/wire/JSONText.hpp"

using namespace velto;

namespace {

Json sessionJSON(const IUPnPPortMapper::Session& session) {
    Json mappings = Json::array();
    for (const auto& m : session.mappings) mappings.push_back({m.externalPort, m.internalPort, m.description});
    return {{"publicIP", session.publicIP}, {"gatewayName", session.gatewayName}, {"mappings", mappings}};
}

std::vector<IUPnPPortMapper::PortRequest> portsOf(std::istringstream& words) {
    std::vector<IUPnPPortMapper::PortRequest> ports;
    for (std::string word; words >> word;) {
        const auto colon = word.find(':');
        ports.push_back({std::stoi(word.substr(0, colon)), word.substr(colon + 1)});
    }
    return ports;
}

double benchRounds(UPnPPortMapper& mapper, int rounds, const std::string& client) {
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < rounds; ++round) {
        for (int port : {42001, 42002, 42003}) mapper.addPortMapping(port, port, "Velto-bench", client);
        for (int port : {42001, 42002, 42003}) mapper.deletePortMapping(port);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) {
        std::cerr << "usage: upnp_mapper <log folder> [multicast seconds [unicast seconds]]\n";
        return 2;
    }
    AmbervaleFileLogger::setLogsFolderForTesting(argv[1]);
    UPnPPortMapper::Options options;
    if (argc > 2) options.multicastTimeout = std::stod(argv[2]);
    if (argc > 3) options.unicastTimeout = std::stod(argv[3]);
    UPnPPortMapper mapper(options);
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        Json answer;
        try {
            if (command == "map") {
                answer = sessionJSON(mapper.mapPortsNow(portsOf(words), std::nullopt));
            } else if (command == "unmap") {
                mapper.unmapAllNow();
                answer = {{"ok", true}};
            } else if (command == "discover") {
                const auto gateway = mapper.discoverGateway();
                answer = {{"controlURL", gateway.controlURL}, {"serviceType", gateway.serviceType}};
            } else if (command == "session") {
                const auto session = mapper.currentSession();
                answer = session ? sessionJSON(*session) : Json{{"session", nullptr}};
            } else if (command == "bench") {
                int rounds = 0;
                std::string client;
                words >> rounds >> client;
                answer = {{"seconds", benchRounds(mapper, rounds, client)}};
            } else {
                answer = {{"error", "unknown command " + command}};
            }
        } catch (const std::exception& error) {
            answer = {{"error", error.what()}};
        }
        AmbervaleFileLogger::logLineSync("command done", "test");
        std::cout << answer.dump() << std::endl;
    }
    return 0;
}
