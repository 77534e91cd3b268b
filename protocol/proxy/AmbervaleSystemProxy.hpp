#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velto {

// Changes and reads the desktop's system-wide proxy by running two tools,
// one that lists services and sets proxies and one that prints the
// effective configuration. Every change ends with a read-back, because a
// tool can exit 0 and change nothing. Only the privileged helper changes
// settings; the host uses the bypass normalisation alone.
class AmbervaleSystemProxy {
public:
    // One tool run: the exit status (-1 when the tool did not run or ran out
    // of time) and its standard output and standard error together.
    struct Result {
        int status = -1;
        std::string out;
    };
    using Runner = std::function<Result(const std::string& path, const std::vector<std::string>& arguments)>;

    struct ProxyState {
        bool enabled = false;
        std::optional<std::string> autoProxyURL;
        bool autoProxyEnabled = false;
        std::optional<std::string> httpProxy;
        std::optional<std::string> httpsProxy;
        std::optional<std::string> socksProxy;

        bool operator==(const ProxyState&) const = default;
        bool matchesPAC(const std::string& address) const;
        bool matchesHTTP(const std::string& host, std::int64_t port) const;
        // The helper's status text: exactly the members enabled,
        // autoProxyEnabled, autoProxyURL, httpProxy, httpsProxy and services,
        // in this order, without white space; "" stands for none.
        std::string systemProxyJSON(std::int64_t services) const;
    };

    struct ApplyReport {
        std::vector<std::string> applied;  // in service order
        std::map<std::string, std::string> failed;
        bool verified = false;
        bool operator==(const ApplyReport&) const = default;
    };

    // The tools' paths and the way to run them are injected, so the helper
    // runs the copies beside it and tests run stand-ins.
    AmbervaleSystemProxy(std::string networksetupPath, std::string scutilPath, Runner run);

    const std::string& networksetupPath() const { return networksetupPath_; }
    const std::string& scutilPath() const { return scutilPath_; }

    Result run(const std::string& path, const std::vector<std::string>& arguments) const;
    std::vector<std::string> listNetworkServices() const;
    ProxyState currentState() const;
    ApplyReport applyPAC(const std::string& address) const;
    ApplyReport applyHTTP(const std::string& host, std::int64_t port,
                          const std::optional<std::vector<std::string>>& bypass) const;
    ApplyReport clear() const;

    static std::vector<std::string> parseServiceList(const std::string& output);
    static ProxyState parseState(const std::string& output);
    // The given entries, then the fixed ones; trimmed, blanks dropped,
    // duplicates (ignoring letter case) dropped after their first occurrence.
    static std::vector<std::string> normalizedBypass(const std::optional<std::vector<std::string>>& entries);
    static const std::vector<std::string>& defaultBypass();
    // "exit <status>: <trimmed output>" for each failed result, joined by "; ".
    static std::string failureText(const std::vector<Result>& results);

private:
    struct Command {
        std::vector<std::string> arguments;
        bool counted = true;
    };
    ApplyReport applyToEveryService(const std::function<std::vector<Command>(const std::string&)>& commandsFor) const;

    std::string networksetupPath_;
    std::string scutilPath_;
    Runner run_;
};

}  // namespace velto
