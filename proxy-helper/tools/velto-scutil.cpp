// The dynamic-store tool the system proxy driver runs: "--proxy" prints the
// proxy settings every session gets, read back from the compiled database.
#include <iostream>
#include <string>

#include "proxy-helper/GnomeProxySettings.hpp"

int main(int argc, char** argv) {
    if (argc != 2 || std::string(argv[1]) != "--proxy") {
        std::cerr << "usage: velto-scutil --proxy\n";
        return 1;
    }
    try {
        const velto::GnomeProxySettings settings(velto::GnomeProxySettings::Paths::fromEnvironment());
        std::cout << settings.effectiveProxyText() << std::flush;
        return 0;
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
}
