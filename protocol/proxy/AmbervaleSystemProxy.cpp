#include "protocol/proxy/AmbervaleSystemProxy.hpp"

#include <charconv>
#include <set>

#include "protocol/wire/JSONText.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

std::vector<std::string> nonEmptyLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty()) lines.push_back(line);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

// Trims spaces and tabs only; line breaks stay (the lines are already split).
std::string trimmedBlanks(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

bool isOn(const std::map<std::string, std::string>& values, const std::string& key) {
    const auto found = values.find(key);
    std::string_view text = found == values.end() ? "0" : std::string_view(found->second);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return false;
    return number != 0;
}

std::optional<std::string> hostAndPort(const std::map<std::string, std::string>& values, const std::string& hostKey,
                                       const std::string& portKey) {
    const auto host = values.find(hostKey);
    const auto port = values.find(portKey);
    if (host == values.end() || host->second.empty() || host->second == "0.0.0.0") return std::nullopt;
    if (port == values.end() || port->second.empty() || port->second == "0") return std::nullopt;
    return host->second + ":" + port->second;
}

}  // namespace

bool AmbervaleSystemProxy::ProxyState::matchesPAC(const std::string& address) const {
    return autoProxyEnabled && autoProxyURL == address;
}

bool AmbervaleSystemProxy::ProxyState::matchesHTTP(const std::string& host, std::int64_t port) const {
    const std::string expected = host + ":" + std::to_string(port);
    return !autoProxyEnabled && httpProxy == expected && httpsProxy == expected;
}

std::string AmbervaleSystemProxy::ProxyState::systemProxyJSON(std::int64_t services) const {
    // The member order is part of the contract, so the object is laid out
    // here; every value still goes through the encoder.
    const auto member = [](const char* key, const Json& value) {
        return writeCompactJSON(Json(key)) + ":" + writeCompactJSON(value);
    };
    return "{" + member("enabled", enabled) + "," + member("autoProxyEnabled", autoProxyEnabled) + "," +
           member("autoProxyURL", autoProxyURL.value_or("")) + "," +
           member("httpProxy", httpProxy.value_or("")) + "," +
           member("httpsProxy", httpsProxy.value_or("")) + "," + member("services", services) + "}";
}

AmbervaleSystemProxy::AmbervaleSystemProxy(std::string networksetupPath, std::string scutilPath, Runner run)
    : networksetupPath_(std::move(networksetupPath)), scutilPath_(std::move(scutilPath)), run_(std::move(run)) {}

AmbervaleSystemProxy::Result AmbervaleSystemProxy::run(const std::string& path,
                                                       const std::vector<std::string>& arguments) const {
    return run_(path, arguments);
}

std::vector<std::string> AmbervaleSystemProxy::listNetworkServices() const {
    const Result result = run(networksetupPath_, {"-listallnetworkservices"});
    if (result.status != 0) return {};
    return parseServiceList(result.out);
}

std::vector<std::string> AmbervaleSystemProxy::parseServiceList(const std::string& output) {
    std::vector<std::string> services;
    for (const auto& raw : nonEmptyLines(output)) {
        std::string line = trimmedBlanks(raw);
        if (line.empty() || UnicodeText::lowercased(line).starts_with("an asterisk")) continue;
        if (line.front() == '*') line = trimmedBlanks(std::string_view(line).substr(1));
        if (!line.empty()) services.push_back(line);
    }
    return services;
}

AmbervaleSystemProxy::ProxyState AmbervaleSystemProxy::currentState() const {
    const Result result = run(scutilPath_, {"--proxy"});
    if (result.status != 0) return {};
    return parseState(result.out);
}

AmbervaleSystemProxy::ProxyState AmbervaleSystemProxy::parseState(const std::string& output) {
    std::map<std::string, std::string> values;
    for (const auto& line : nonEmptyLines(output)) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = trimmedBlanks(std::string_view(line).substr(0, colon));
        const std::string value = trimmedBlanks(std::string_view(line).substr(colon + 1));
        // Splitting drops empty pieces, so a line needs text on both sides.
        if (colon == 0 || colon + 1 == line.size()) continue;
        values[key] = value;
    }
    ProxyState state;
    state.enabled = isOn(values, "HTTPEnable") || isOn(values, "HTTPSEnable") || isOn(values, "SOCKSEnable") ||
                    isOn(values, "ProxyAutoConfigEnable");
    if (const auto url = values.find("ProxyAutoConfigURLString"); url != values.end() && !url->second.empty())
        state.autoProxyURL = url->second;
    state.autoProxyEnabled = isOn(values, "ProxyAutoConfigEnable");
    state.httpProxy = hostAndPort(values, "HTTPProxy", "HTTPPort");
    state.httpsProxy = hostAndPort(values, "HTTPSProxy", "HTTPSPort");
    state.socksProxy = hostAndPort(values, "SOCKSProxy", "SOCKSPort");
    return state;
}

AmbervaleSystemProxy::ApplyReport AmbervaleSystemProxy::applyToEveryService(
    const std::function<std::vector<Command>(const std::string&)>& commandsFor) const {
    ApplyReport report;
    for (const auto& service : listNetworkServices()) {
        std::vector<Result> counted;
        for (const auto& command : commandsFor(service)) {
            Result result = run(networksetupPath_, command.arguments);
            if (command.counted) counted.push_back(std::move(result));
        }
        const std::string failure = failureText(counted);
        if (failure.empty())
            report.applied.push_back(service);
        else
            report.failed[service] = failure;
    }
    return report;
}

AmbervaleSystemProxy::ApplyReport AmbervaleSystemProxy::applyPAC(const std::string& address) const {
    ApplyReport report = applyToEveryService([&](const std::string& service) {
        return std::vector<Command>{{{"-setwebproxystate", service, "off"}, false},
                                    {{"-setsecurewebproxystate", service, "off"}, false},
                                    {{"-setautoproxyurl", service, address}, true},
                                    {{"-setautoproxystate", service, "on"}, true}};
    });
    report.verified = currentState().matchesPAC(address);
    return report;
}

AmbervaleSystemProxy::ApplyReport AmbervaleSystemProxy::applyHTTP(
    const std::string& host, std::int64_t port, const std::optional<std::vector<std::string>>& bypass) const {
    const std::string portText = std::to_string(port);
    const std::vector<std::string> entries = normalizedBypass(bypass);
    ApplyReport report = applyToEveryService([&](const std::string& service) {
        std::vector<std::string> bypassCommand{"-setproxybypassdomains", service};
        bypassCommand.insert(bypassCommand.end(), entries.begin(), entries.end());
        return std::vector<Command>{{{"-setautoproxystate", service, "off"}},
                                    {{"-setwebproxy", service, host, portText, "off"}},
                                    {{"-setsecurewebproxy", service, host, portText, "off"}},
                                    {{"-setwebproxystate", service, "on"}},
                                    {{"-setsecurewebproxystate", service, "on"}},
                                    {bypassCommand}};
    });
    report.verified = currentState().matchesHTTP(host, port);
    return report;
}

AmbervaleSystemProxy::ApplyReport AmbervaleSystemProxy::clear() const {
    ApplyReport report = applyToEveryService([](const std::string& service) {
        return std::vector<Command>{{{"-setautoproxystate", service, "off"}},
                                    {{"-setwebproxystate", service, "off"}},
                                    {{"-setsecurewebproxystate", service, "off"}}};
    });
    const ProxyState state = currentState();
    report.verified = !state.autoProxyEnabled && !state.httpProxy && !state.httpsProxy;
    return report;
}

const std::vector<std::string>& AmbervaleSystemProxy::defaultBypass() {
    // The last four name this deployment's cloud: its API host, its domain,
    // and the product's other domain, bare and with its subdomains.
    static const std::vector<std::string> entries{
        "localhost", "127.0.0.1",  "::1",       "*.local",   "169.254/16", "100.64.0.0/10",
        "*.ts.net",  "api.velto.dev", "velto.dev", "velto.app", "*.velto.app"};
    return entries;
}

std::vector<std::string> AmbervaleSystemProxy::normalizedBypass(const std::optional<std::vector<std::string>>& given) {
    std::vector<std::string> candidates = given.value_or(std::vector<std::string>{});
    candidates.insert(candidates.end(), defaultBypass().begin(), defaultBypass().end());
    std::vector<std::string> kept;
    std::set<std::string> seen;
    for (const auto& candidate : candidates) {
        std::string entry = UnicodeText::trimmed(candidate);
        if (entry.empty()) continue;
        if (!seen.insert(UnicodeText::lowercased(entry)).second) continue;
        kept.push_back(std::move(entry));
    }
    return kept;
}

std::string AmbervaleSystemProxy::failureText(const std::vector<Result>& results) {
    std::string text;
    for (const auto& result : results) {
        if (result.status == 0) continue;
        if (!text.empty()) text += "; ";
        text += "exit " + std::to_string(result.status) + ": " + UnicodeText::trimmed(result.out);
    }
    return text;
}

}  // namespace velto
