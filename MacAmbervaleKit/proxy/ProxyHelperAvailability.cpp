#include "MacAmbervaleKit/proxy/ProxyHelperAvailability.hpp"

#include "MacAmbervaleKit/proxy/ProxyHelperApprovalPrompt.hpp"

namespace velto::ProxyHelperAvailability {

bool is(const Availability& availability, Known known) {
    const auto* value = std::get_if<Known>(&availability);
    return value && *value == known;
}

std::string description(const Availability& availability) {
    if (const auto* unknown = std::get_if<Unknown>(&availability)) return "unknown(" + unknown->reason + ")";
    switch (std::get<Known>(availability)) {
        case Known::ready: return "ready";
        case Known::requiresApproval: return "requiresApproval";
        case Known::notRegistered: return "notRegistered";
        case Known::notFound: return "notFound";
    }
    return "unknown";
}

std::string systemProxyWord(const Availability& availability) {
    if (std::holds_alternative<Unknown>(availability)) return "failed";
    switch (std::get<Known>(availability)) {
        case Known::ready: return "applied";
        case Known::requiresApproval: return "requires_approval";
        case Known::notRegistered:
        case Known::notFound: return "unsupported";
    }
    return "failed";
}

std::optional<std::string> lastErrorText(const Availability& availability) {
    if (const auto* unknown = std::get_if<Unknown>(&availability))
        return "Não foi possível consultar o helper de proxy: " + unknown->reason;
    switch (std::get<Known>(availability)) {
        case Known::ready: return std::nullopt;
        case Known::requiresApproval:
            return std::string("Um administrador aprova o helper com “") + ProxyHelperApprovalPrompt::approvalStep +
                   "” para aplicar o proxy do sistema.";
        case Known::notRegistered: return "Proxy de sistema não instalado — git, IDE e variáveis foram aplicados.";
        case Known::notFound: return "Esta versão do Ambervale não inclui o helper de proxy de sistema.";
    }
    return std::nullopt;
}

}  // namespace velto::ProxyHelperAvailability
