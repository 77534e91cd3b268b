#pragma once

#include <string>

#include "protocol/wire/JSONText.hpp"

namespace velto {

// One Mac application. Some applications have no bundle identifier, so
// entries of a list are told apart by their path then.
struct AmbervaleMacApp {
    std::string bundleID;
    std::string name;
    std::string path;
    bool isRunning = false;

    bool operator==(const AmbervaleMacApp&) const = default;

    const std::string& id() const { return bundleID.empty() ? path : bundleID; }

    Json toJSON() const;
    static AmbervaleMacApp fromJSON(const Json& json);
};

}  // namespace velto
