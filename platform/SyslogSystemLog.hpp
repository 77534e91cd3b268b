#pragma once

#include <chrono>
#include <mutex>

#include "platform/ISystemLog.hpp"

namespace velto {

// The system log through syslog(3): identity "VeltoMacAmbervale" with the
// process id, facility user, level notice. The message is passed as data,
// never as a format, so a "%" in a client's text is written as it is.
//
// Without a syslog daemon, syslog(3) opens a socket and fails to connect it
// to /dev/log on every call, which on a busy host is most of the cost of a
// log line. Lines are therefore passed on only while /dev/log is a socket,
// looked at again at most once per recheckEvery, so a daemon started after
// the host still gets the lines that follow.
class SyslogSystemLog final : public ISystemLog {
public:
    explicit SyslogSystemLog(std::chrono::milliseconds recheckEvery = std::chrono::seconds(10));
    void write(const std::string& message, const std::string& category) override;

private:
    bool daemonListening();

    const std::chrono::milliseconds recheckEvery_;
    std::mutex mutex_;
    std::chrono::steady_clock::time_point nextCheck_{};
    bool listening_ = false;
};

}  // namespace velto
