#include "platform/SyslogSystemLog.hpp"

#include <syslog.h>

#include <mutex>

namespace velto {

SyslogSystemLog::SyslogSystemLog() {
    static std::once_flag opened;
    // openlog keeps the identity pointer, so it must be a literal.
    std::call_once(opened, [] { openlog("VeltoMacAmbervale", LOG_PID, LOG_USER); });
}

void SyslogSystemLog::write(const std::string& message, const std::string& category) {
    syslog(LOG_NOTICE, "[VeltoMacAmbervale][%s] %s", category.c_str(), message.c_str());
}

}  // namespace velto
