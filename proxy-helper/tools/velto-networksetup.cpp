// The network-setup tool the system proxy driver runs: lists the one
// service ("GNOME") and sets its proxies in the dconf system database.
#include <iostream>

#include "proxy-helper/NetworkSetupCommand.hpp"

int main(int argc, char** argv) {
    const velto::GnomeProxySettings settings(velto::GnomeProxySettings::Paths::fromEnvironment());
    const auto outcome = velto::NetworkSetupCommand(settings).run({argv + 1, argv + argc});
    std::cout << outcome.out << std::flush;
    return outcome.status;
}
