#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "proxy-helper/ProxyHelperLog.hpp"

namespace velto {

// The log lines about refused peers, at most one per account a minute: any
// local account can connect as often as it likes, and each refusal must not
// cost the log a line. The first refusal of a minute is logged as it stands;
// the ones after it are counted, and the count is logged once the minute is
// over: on the account's next refusal line, or on a line of its own at the
// next connection of anyone.
class ProxyHelperRefusals {
public:
    using Now = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::minutes window{1};

    explicit ProxyHelperRefusals(ProxyHelperLog& log, Now now = std::chrono::steady_clock::now);

    // uid was refused; message is the refusal's text.
    void refused(uid_t uid, const std::string& message);
    // Logs the counts of accounts whose minute is over.
    void flush();

private:
    struct Account {
        std::chrono::steady_clock::time_point since;
        std::uint64_t dropped = 0;
    };

    static std::string droppedText(std::uint64_t dropped);
    void flushLocked(std::chrono::steady_clock::time_point now);

    ProxyHelperLog& log_;
    Now now_;
    std::mutex lock_;
    std::map<uid_t, Account> accounts_;
};

}  // namespace velto
