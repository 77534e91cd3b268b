#include "proxy-helper/NetworkSetupCommand.hpp"

#include <cstdint>
#include <stdexcept>

namespace velto {
namespace {

constexpr const char* kHeader = "An asterisk (*) denotes that a network service is disabled.\n";

bool onOff(const std::string& value) {
    if (value == "on") return true;
    if (value == "off") return false;
    throw std::invalid_argument("** Error: The parameters were not valid.");
}

std::int64_t portNumber(const std::string& text) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        throw std::invalid_argument("** Error: The parameters were not valid.");
    const std::int64_t port = std::stoll(text);
    if (port < 1 || port > 65535) throw std::invalid_argument("** Error: The parameters were not valid.");
    return port;
}

void requireCount(const std::vector<std::string>& arguments, std::size_t count) {
    if (arguments.size() != count) throw std::invalid_argument("** Error: The parameters were not valid.");
}

}  // namespace

NetworkSetupCommand::NetworkSetupCommand(const GnomeProxySettings& settings) : settings_(settings) {}

GnomeProxySettings::State NetworkSetupCommand::changed(GnomeProxySettings::State state,
                                                       const std::vector<std::string>& arguments) {
    if (arguments.size() < 2) throw std::invalid_argument("** Error: The parameters were not valid.");
    const std::string& command = arguments[0];
    if (arguments[1] != GnomeProxySettings::serviceName)
        throw std::invalid_argument("** Error: " + arguments[1] + " is not a recognized network service.");
    if (command == "-setwebproxystate" || command == "-setsecurewebproxystate") {
        requireCount(arguments, 3);
        (command == "-setwebproxystate" ? state.web : state.secureWeb).on = onOff(arguments[2]);
    } else if (command == "-setwebproxy" || command == "-setsecurewebproxy") {
        // host, port and whether the proxy needs authentication (never here)
        if (arguments.size() != 4 && arguments.size() != 5) requireCount(arguments, 5);
        if (arguments.size() == 5 && onOff(arguments[4]))
            throw std::invalid_argument("** Error: Proxy authentication is not supported.");
        auto& proxy = command == "-setwebproxy" ? state.web : state.secureWeb;
        proxy.host = arguments[2];
        proxy.port = portNumber(arguments[3]);
        proxy.on = true;
    } else if (command == "-setautoproxyurl") {
        requireCount(arguments, 3);
        state.autoURL = arguments[2];
        state.autoOn = true;
    } else if (command == "-setautoproxystate") {
        requireCount(arguments, 3);
        state.autoOn = onOff(arguments[2]);
    } else if (command == "-setproxybypassdomains") {
        state.bypass.assign(arguments.begin() + 2, arguments.end());
        if (state.bypass.size() == 1 && state.bypass.front() == "Empty") state.bypass.clear();
    } else {
        throw std::invalid_argument("** Error: Unknown command " + command + ".");
    }
    return state;
}

NetworkSetupCommand::Outcome NetworkSetupCommand::run(const std::vector<std::string>& arguments) const {
    if (arguments.size() == 1 && arguments[0] == "-listallnetworkservices")
        return {0, std::string(kHeader) + (settings_.available() ? std::string(GnomeProxySettings::serviceName) + "\n" : "")};
    try {
        if (!settings_.available())
            return {GnomeProxySettings::failureStatus, "** Error: dconf or the proxy schema is not installed.\n"};
        const auto state = settings_.load();
        settings_.store(changed(state, arguments));
        return {0, ""};
    } catch (const std::exception& error) {
        return {GnomeProxySettings::failureStatus, std::string(error.what()) + "\n"};
    }
}

}  // namespace velto
