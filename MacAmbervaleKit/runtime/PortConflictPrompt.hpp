#pragma once

#include <string>
#include <vector>

#include "MacAmbervaleKit/runtime/AmbervaleListenPortHygiene.hpp"

namespace velto {

// The pending question whether to stop the processes that hold service
// ports, while a start of accepting waits for the owner's answer.
struct PortConflictPrompt {
    std::string id;  // a new UUID per prompt
    std::vector<AmbervaleListenPortHygiene::Holder> holders;

    bool operator==(const PortConflictPrompt&) const = default;

    // The text the owner reads: one line per holder between a heading and
    // the question.
    std::string message() const;
};

}  // namespace velto
