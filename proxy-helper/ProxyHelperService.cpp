#include "proxy-helper/ProxyHelperService.hpp"

#include <cstdlib>

#include "protocol/proxy/VeltoProxyHelperConstants.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

using Wire = ProxyHelperWire::Call;

std::string yesNo(bool value) { return value ? "true" : "false"; }

ProxyProfileValidator::AllowedSet currentAllowedSet() {
    return ProxyHelperService::allowedEndpoints(std::getenv("VELTO_PROXY_ALLOWED_ENDPOINTS"));
}

ProxyHelperReply refusal(const std::string& message) { return ProxyHelperReply{false, message, {}, {}, {}, {}, {}}; }

ProxyHelperReply reportReply(const AmbervaleSystemProxy::ApplyReport& report, bool ok, const std::string& success) {
    ProxyHelperReply reply;
    reply.ok = ok;
    reply.detail = ok ? success : ProxyHelperService::failureDetail(report.failed, report.verified);
    reply.applied = report.applied;
    reply.failed = report.failed;
    reply.verified = report.verified;
    return reply;
}

}  // namespace

ProxyHelperService::ProxyHelperService(const AmbervaleSystemProxy& driver, ProxyHelperLog& log, ExitSoon exitSoon)
    : driver_(driver), log_(log), exitSoon_(std::move(exitSoon)) {}

ProxyProfileValidator::AllowedSet ProxyHelperService::allowedEndpoints(const char* value) {
    ProxyProfileValidator::AllowedSet set;
    if (!value) return set;
    const std::string text(value);
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        if (comma > start) set.insert(UnicodeText::trimmed(text.substr(start, comma - start)));
        start = comma + 1;
    }
    return set;
}

std::string ProxyHelperService::failureDetail(const std::map<std::string, std::string>& failed, bool verified) {
    if (failed.empty())
        return verified ? "ok" : "comandos retornaram ok mas o scutil --proxy não confirma (networksetup sem root mente)";
    std::string entries;
    for (const auto& [service, text] : failed) entries += (entries.empty() ? "" : "; ") + service + ": " + text;
    return "falhou em " + std::to_string(failed.size()) + " serviço(s): " + entries;
}

ProxyHelperReply ProxyHelperService::setPAC(const std::string& address) {
    try {
        ProxyProfileValidator::validatePAC(address, currentAllowedSet());
    } catch (const ProxyProfileValidator::ValidationError& error) {
        log_.line(std::string("setPAC recusado: ") + error.what());
        return refusal(error.what());
    }
    std::lock_guard guard(changeLock_);
    const auto report = driver_.applyPAC(address);
    const bool ok = report.verified && report.failed.empty();
    log_.line("setPAC url=" + address + " aplicados=" + std::to_string(report.applied.size()) +
              " falhas=" + std::to_string(report.failed.size()) + " verified=" + yesNo(report.verified));
    return reportReply(report, ok, "PAC aplicado e verificado");
}

ProxyHelperReply ProxyHelperService::setHTTP(const std::string& host, std::int64_t port,
                                             const std::vector<std::string>& bypass) {
    const auto normalized = AmbervaleSystemProxy::normalizedBypass(bypass);
    try {
        ProxyProfileValidator::validateEndpoint(host, port, currentAllowedSet());
        // The bypass entries become tool arguments and settings values too.
        for (const auto& entry : normalized) ProxyProfileValidator::validateBypassEntry(entry);
    } catch (const ProxyProfileValidator::ValidationError& error) {
        log_.line(std::string("setHTTP recusado: ") + error.what());
        return refusal(error.what());
    }
    // The host that passed the checks is the one applied.
    const std::string checkedHost = UnicodeText::trimmed(host);
    std::lock_guard guard(changeLock_);
    const auto report = driver_.applyHTTP(checkedHost, port, normalized);
    const bool ok = report.verified && report.failed.empty();
    log_.line("setHTTP " + checkedHost + ":" + std::to_string(port) + " bypass=" + std::to_string(normalized.size()) +
              " aplicados=" + std::to_string(report.applied.size()) + " falhas=" +
              std::to_string(report.failed.size()) + " verified=" + yesNo(report.verified));
    auto reply = reportReply(report, ok, "HTTP proxy + bypass aplicados e verificados");
    reply.protocolVersion = VeltoProxyHelperConstants::protocolVersion;
    return reply;
}

ProxyHelperReply ProxyHelperService::clearPAC() {
    std::lock_guard guard(changeLock_);
    const auto report = driver_.clear();
    log_.line("clearPAC limpos=" + std::to_string(report.applied.size()) + " verified=" + yesNo(report.verified));
    auto reply = reportReply(report, report.verified, "proxy de sistema retirado e verificado");
    if (!report.verified) reply.detail = failureDetail(report.failed, false);
    return reply;
}

ProxyHelperReply ProxyHelperService::status() {
    const auto state = driver_.currentState();
    const auto services = static_cast<std::int64_t>(driver_.listNetworkServices().size());
    ProxyHelperReply reply{true, "ok", {}, {}, state.enabled, state.systemProxyJSON(services), {}};
    reply.protocolVersion = VeltoProxyHelperConstants::protocolVersion;
    return reply;
}

ProxyHelperReply ProxyHelperService::reload() {
    log_.line("reload pedido — saindo para o launchd subir o binário do bundle");
    ProxyHelperReply reply{true, "helper saindo; launchd reinicia com o binário do app", {}, {}, {}, {}, {}};
    reply.protocolVersion = VeltoProxyHelperConstants::protocolVersion;
    return reply;
}

ProxyHelperWire::Response ProxyHelperService::handle(const ProxyHelperWire::Request& request) {
    ProxyHelperReply reply;
    switch (request.call) {
        case Wire::setPAC: reply = setPAC(*request.url); break;
        case Wire::setHTTP: reply = setHTTP(*request.host, *request.port, request.bypass.value_or(std::vector<std::string>{})); break;
        case Wire::clearPAC: reply = clearPAC(); break;
        case Wire::status: reply = status(); break;
        case Wire::reload: reply = reload(); break;
    }
    return ProxyHelperWire::Response{reply.ok, reply.encode()};
}

void ProxyHelperService::afterReply(const ProxyHelperWire::Request& request) {
    // The delay lets the reply leave before the process goes.
    if (request.call == Wire::reload && exitSoon_) exitSoon_();
}

}  // namespace velto
