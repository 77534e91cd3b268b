#pragma once

#include <string>
#include <vector>

#include "proxy-helper/GnomeProxySettings.hpp"

namespace velto {

// The network-setup tool's subcommands, as the system proxy driver runs
// them, applied to the GNOME settings. Arguments arrive without a shell and
// are stored as values only; nothing in them is run or used as a path.
class NetworkSetupCommand {
public:
    struct Outcome {
        int status = 0;
        std::string out;
    };

    explicit NetworkSetupCommand(const GnomeProxySettings& settings);

    Outcome run(const std::vector<std::string>& arguments) const;

    // The switches after one changing subcommand; throws std::invalid_argument
    // with the tool's error text for an unknown or malformed one.
    static GnomeProxySettings::State changed(GnomeProxySettings::State state, const std::vector<std::string>& arguments);

private:
    const GnomeProxySettings& settings_;
};

}  // namespace velto
