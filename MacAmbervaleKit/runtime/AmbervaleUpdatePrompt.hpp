#pragma once

#include <string>

namespace velto {

// A newer release offered to the owner.
struct AmbervaleUpdatePrompt {
    std::string version;
    std::string build;
    std::string notes;
    std::string downloadURL;

    bool operator==(const AmbervaleUpdatePrompt&) const = default;
};

}  // namespace velto
