#pragma once

#include <string>

namespace velto {

// The system's own log, which the host's file logger mirrors every line to.
class ISystemLog {
public:
    virtual ~ISystemLog() = default;
    // One line "[VeltoMacAmbervale][<category>] <message>". Never fails.
    virtual void write(const std::string& message, const std::string& category) = 0;
};

}  // namespace velto
