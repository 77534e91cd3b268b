#include "protocol/proxy/ProxyProfileValidator.hpp"

#include "protocol/proxy/ProxyHostGrammar.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto::ProxyProfileValidator {
namespace {

std::string messageOf(ValidationError::Case kind, const std::string& payload) {
    using C = ValidationError::Case;
    switch (kind) {
        case C::badURL: return "URL inválida ou não permitida: " + payload;
        case C::badPort: return "Porta inválida: " + payload;
        case C::notManaged: return "Perfil não é gerenciado pelo Quillmere; recusado.";
        case C::unknownMode: return "Modo de proxy desconhecido (use pac ou explicit).";
        case C::missingPacURL: return "Modo pac exige pacUrl.";
        case C::missingEndpoint: return "Modo explicit exige socks5 ou http.";
        case C::credentialsInURL: return "A URL não pode conter credenciais embutidas.";
    }
    return payload;
}

bool isPortInRange(std::int64_t port) { return port >= 1 && port <= 65535; }

void checkAllowed(const std::string& key, const AllowedSet& allowed) {
    if (!allowed.empty() && !allowed.contains(key))
        throw ValidationError::badURL("host fora da lista permitida: " + key);
}

}  // namespace

ValidationError::ValidationError(Case kind, std::string payload, const std::string& message)
    : Error("ProxyProfileValidator", static_cast<std::int64_t>(kind), message), kind_(kind),
      payload_(std::move(payload)) {}

ValidationError ValidationError::badURL(const std::string& payload) {
    return ValidationError(Case::badURL, payload, messageOf(Case::badURL, payload));
}

ValidationError ValidationError::badPort(std::int64_t port) {
    const std::string text = std::to_string(port);
    return ValidationError(Case::badPort, text, messageOf(Case::badPort, text));
}

ValidationError ValidationError::of(Case kind) { return ValidationError(kind, "", messageOf(kind, "")); }

void validate(const ProxyProfile& profile, const AllowedSet& allowed) {
    using C = ValidationError::Case;
    if (profile.managedBy != "quillmere") throw ValidationError::of(C::notManaged);
    if (profile.mode != "pac" && profile.mode != "explicit") throw ValidationError::of(C::unknownMode);
    if (profile.http && !isPortInRange(profile.http->port)) throw ValidationError::badPort(profile.http->port);
    if (profile.socks5 && !isPortInRange(profile.socks5->port)) throw ValidationError::badPort(profile.socks5->port);
    if (profile.mode == "explicit") {
        if (!profile.http && !profile.socks5) throw ValidationError::of(C::missingEndpoint);
        if (profile.http) validateEndpoint(profile.http->host, profile.http->port, allowed);
        if (profile.socks5) validateEndpoint(profile.socks5->host, profile.socks5->port, allowed);
    } else {
        if (!profile.pacUrl || profile.pacUrl->empty()) throw ValidationError::of(C::missingPacURL);
        validatePAC(*profile.pacUrl, allowed);
        // A PAC profile's endpoints still reach the helper (an http endpoint
        // wins there), so their hosts pass the same grammar.
        if (profile.http) validateEndpoint(profile.http->host, profile.http->port, allowed);
        if (profile.socks5) validateEndpoint(profile.socks5->host, profile.socks5->port, allowed);
    }
    if (profile.bypass)
        for (const auto& entry : *profile.bypass) {
            // Blank entries are dropped when the list is normalised.
            const std::string trimmedEntry = UnicodeText::trimmed(entry);
            if (!trimmedEntry.empty()) validateBypassEntry(trimmedEntry);
        }
}

void validatePAC(const std::string& address, const AllowedSet& allowed) {
    // A value the strict parser refuses (blanks, control characters, a
    // leading "-", a malformed host) is a bad URL, however the platform's
    // lenient parsers would read it.
    const auto parts = ProxyHostGrammar::parseURL(address);
    if (!parts) throw ValidationError::badURL(address);
    const std::string scheme = UnicodeText::lowercased(parts->scheme);
    if (scheme != "http" && scheme != "https") throw ValidationError::badURL(address);
    if (parts->hasCredentials) throw ValidationError::of(ValidationError::Case::credentialsInURL);
    if (parts->host.empty()) throw ValidationError::badURL(address);
    const int port = parts->port.value_or(scheme == "https" ? 443 : 80);
    checkAllowed(parts->host + ":" + std::to_string(port), allowed);
}

void validateEndpoint(const std::string& host, std::int64_t port, const AllowedSet& allowed) {
    const std::string trimmedHost = UnicodeText::trimmed(host);
    if (trimmedHost.empty() || trimmedHost.find_first_of("@/") != std::string::npos)
        throw ValidationError::badURL(host);
    if (!ProxyHostGrammar::isHost(trimmedHost)) throw ValidationError::badURL(host);
    if (!isPortInRange(port)) throw ValidationError::badPort(port);
    checkAllowed(trimmedHost + ":" + std::to_string(port), allowed);
}

void validateBypassEntry(const std::string& entry) {
    if (!ProxyHostGrammar::isBypassEntry(entry)) throw ValidationError::badURL(entry);
}

}  // namespace velto::ProxyProfileValidator
