#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protocol/proxy/AmbervaleSystemProxy.hpp"
#include "protocol/proxy/ProxyHelperReply.hpp"
#include "protocol/proxy/ProxyHelperWire.hpp"
#include "protocol/proxy/ProxyProfileValidator.hpp"
#include "proxy-helper/ProxyHelperLog.hpp"

namespace velto {

// The helper's five calls: each request is checked against the validation
// rules and the allowed endpoints, carried out by the system proxy driver,
// and answered with a reply that says honestly whether it took effect.
class ProxyHelperService {
public:
    // Called once a reload reply is on its way; the process ends or
    // re-executes itself there.
    using ExitSoon = std::function<void()>;

    ProxyHelperService(const AmbervaleSystemProxy& driver, ProxyHelperLog& log, ExitSoon exitSoon);

    ProxyHelperWire::Response handle(const ProxyHelperWire::Request& request);
    // Once the response is written: a reload ends the process soon after.
    void afterReply(const ProxyHelperWire::Request& request);

    ProxyHelperReply setPAC(const std::string& address);
    ProxyHelperReply setHTTP(const std::string& host, std::int64_t port, const std::vector<std::string>& bypass);
    ProxyHelperReply clearPAC();
    ProxyHelperReply status();
    ProxyHelperReply reload();

    // The set named by VELTO_PROXY_ALLOWED_ENDPOINTS (absent: empty).
    static ProxyProfileValidator::AllowedSet allowedEndpoints(const char* value);
    static std::string failureDetail(const std::map<std::string, std::string>& failed, bool verified);

private:
    const AmbervaleSystemProxy& driver_;
    ProxyHelperLog& log_;
    ExitSoon exitSoon_;
    // Changing calls from different connections must not interleave their
    // tool runs; the tools' 20 s limit bounds how long one can hold it.
    std::mutex changeLock_;
};

}  // namespace velto
