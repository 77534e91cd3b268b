#include "MacAmbervaleKit/runtime/PortConflictPrompt.hpp"

namespace velto {

std::string PortConflictPrompt::message() const {
    std::string lines;
    for (const auto& holder : holders) {
        if (!lines.empty()) lines += "\n";
        lines += holder.summary();
    }
    return "These processes are using Ambervale ports:\n\n" + lines + "\n\nStop them so Accepting can start?";
}

}  // namespace velto
