#pragma once

#include "platform/ISystemLog.hpp"

namespace velto {

// The system log through syslog(3): identity "VeltoMacAmbervale" with the
// process id, facility user, level notice. The message is passed as data,
// never as a format, so a "%" in a client's text is written as it is.
class SyslogSystemLog final : public ISystemLog {
public:
    SyslogSystemLog();
    void write(const std::string& message, const std::string& category) override;
};

}  // namespace velto
