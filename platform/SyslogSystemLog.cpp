#include "platform/SyslogSystemLog.hpp"

#include <sys/stat.h>
#include <syslog.h>

namespace velto {

SyslogSystemLog::SyslogSystemLog(std::chrono::milliseconds recheckEvery) : recheckEvery_(recheckEvery) {
    static std::once_flag opened;
    // openlog keeps the identity pointer, so it must be a literal.
    std::call_once(opened, [] { openlog("VeltoMacAmbervale", LOG_PID, LOG_USER); });
}

void SyslogSystemLog::write(const std::string& message, const std::string& category) {
    if (!daemonListening()) return;
    syslog(LOG_NOTICE, "[VeltoMacAmbervale][%s] %s", category.c_str(), message.c_str());
}

bool SyslogSystemLog::daemonListening() {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    if (now < nextCheck_) return listening_;
    struct stat info {};
    // stat follows the link that journald makes /dev/log.
    listening_ = ::stat("/dev/log", &info) == 0 && S_ISSOCK(info.st_mode);
    nextCheck_ = now + recheckEvery_;
    return listening_;
}

}  // namespace velto
