#include "MacAmbervaleKit/agent/AmbervaleAgentGates.hpp"

#include <algorithm>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "protocol/wire/Error.hpp"

namespace velto {
namespace {

constexpr const char* kGateErrorDomain = "AmbervaleAgent";

[[noreturn]] void refuseAtGate(std::int64_t code, std::string message) { throw Error(kGateErrorDomain, code, message); }

constexpr std::string_view kOwnerServers =
    "the owner's MCP servers run as the owner, outside any sandbox, with the owner's secrets";
constexpr std::string_view kOwnerServerStore = "the owner's MCP servers are the owner's to change";
constexpr std::string_view kOwnerScriptStore =
    "the owner's stored scripts are the owner's to change; scripts.exec runs a teammate's own in its sandbox";
constexpr std::string_view kOwnerScriptRun =
    "the owner's stored scripts run with the owner's arguments; scripts.exec runs a teammate's own in its sandbox";
constexpr std::string_view kOwnerAutomationStore = "the owner's automations are the owner's to change";
constexpr std::string_view kOwnerAutomationRun = "automations launch and drive the owner's apps as the owner";
constexpr std::string_view kOwnerAppLaunch =
    "apps start on the owner's desktop as the owner; a teammate's programs run only in its sandbox";

}  // namespace

const std::array<AmbervaleAgentGates::OwnerOnly, 12> AmbervaleAgentGates::ownerOnlyMethods{{
    {AmbervaleRPCMethod::mcpSave, kOwnerServerStore},
    {AmbervaleRPCMethod::mcpDelete, kOwnerServerStore},
    {AmbervaleRPCMethod::mcpTools, kOwnerServers},
    {AmbervaleRPCMethod::mcpCall, kOwnerServers},
    {AmbervaleRPCMethod::scriptsSave, kOwnerScriptStore},
    {AmbervaleRPCMethod::scriptsDelete, kOwnerScriptStore},
    {AmbervaleRPCMethod::scriptsPurge, kOwnerScriptStore},
    {AmbervaleRPCMethod::scriptsRun, kOwnerScriptRun},
    {AmbervaleRPCMethod::automationsSave, kOwnerAutomationStore},
    {AmbervaleRPCMethod::automationsDelete, kOwnerAutomationStore},
    {AmbervaleRPCMethod::automationsRun, kOwnerAutomationRun},
    {AmbervaleRPCMethod::macAppsLaunch, kOwnerAppLaunch},
}};

void AmbervaleAgentGates::refuseTeammate(std::string_view reason) {
    refuseAtGate(403, "scope_denied: " + std::string(reason));
}

AmbervaleAgentGates::AmbervaleAgentGates(std::shared_ptr<ITeamIsolation> isolation)
    : isolation_(std::move(isolation)),
      prepareTeammate_([isolation = isolation_](const std::string& userID) {
          return TeammateLaunch::prepare(isolation, userID);
      }) {}

bool AmbervaleAgentGates::startsPrograms(AmbervaleRPCMethod method) {
    return std::find(programMethods.begin(), programMethods.end(), method) != programMethods.end();
}

bool AmbervaleAgentGates::isScoped(AmbervaleRPCMethod method) {
    return std::find(scopedMethods.begin(), scopedMethods.end(), method) != scopedMethods.end();
}

std::optional<std::string_view> AmbervaleAgentGates::ownerOnlyReason(AmbervaleRPCMethod method) {
    for (const auto& entry : ownerOnlyMethods) {
        if (entry.method == method) return entry.reason;
    }
    return std::nullopt;
}

AmbervaleRPCMethod AmbervaleAgentGates::lookUp(const std::string& name) {
    auto method = parseAmbervaleRPCMethod(name);
    if (!method) refuseAtGate(-32601, "Unknown method " + name);
    return *method;
}

AmbervaleAgentGates::Admission AmbervaleAgentGates::admit(AmbervaleRPCMethod method,
                                                          const AmbervaleRPCRequest& request,
                                                          AmbervaleAgentConnectionID connection) {
    const bool armed = isolation_->isArmed();
    if (armed && method != AmbervaleRPCMethod::ping && !claims(connection)) {
        refuseAtGate(401, "session.hello ticket required");
    }
    if (armed && isScoped(method) && !callerOf(connection).hasAdminRole()) refuseAtGate(403, "scope_denied");
    // Claims kept from an armed time still speak for a teammate.
    if (claims(connection)) {
        if (auto reason = ownerOnlyReason(method)) refuseTeammate(*reason);
    }
    if (!armed) {
        if (!AmbervaleLanAuth::isOpen(method)) {
            requireLanCredential(method, request, connection);
        } else if (AmbervaleLanAuth::pinPresent(request.pin) && !claims(connection)) {
            proveWithPIN(request, connection);
        }
    }
    Admission admission;
    if (startsPrograms(method)) admission.teammate = launchToPrepare(connection);
    admission.caller = callerOf(connection);
    return admission;
}

// An open method needs no PIN, but one that comes with it is checked (and
// counted like any other attempt): a client that gives the right one has
// proved itself for the media and input ports. A wrong one changes nothing
// for the request.
void AmbervaleAgentGates::proveWithPIN(const AmbervaleRPCRequest& request, AmbervaleAgentConnectionID connection) {
    const auto check = limitedPINCheck(connection);
    if (check && check(*request.pin)) prove(connection, PeerProofs::Scope{});
}

void AmbervaleAgentGates::prove(AmbervaleAgentConnectionID connection, PeerProofs::Scope scope) {
    provenConnections_.insert(connection);
    auto peer = connectionPeers_.find(connection);
    if (peer == connectionPeers_.end()) return;
    auto [holder, added] = connectionProofs_.try_emplace(connection, 0);
    if (added) holder->second = peerProofs_->newHolder();
    peerProofs_->prove(holder->second, peer->second, std::move(scope));
}

AmbervaleJSON AmbervaleAgentGates::sessionHello(const AmbervaleRPCRequest& request,
                                                AmbervaleAgentConnectionID connection) {
    if (!isolation_->isArmed()) {
        return AmbervaleJSON::Object{{"ok", true}, {"isolation", false}};
    }
    const AmbervaleJSON* value = param("ticket", request);
    const auto ticket = value ? value->stringValue() : std::nullopt;
    if (!ticket || ticket->empty()) refuseAtGate(401, "ticket required");
    Claims admitted = isolation_->admitTicket(*ticket);
    connectionClaims_.insert_or_assign(connection, admitted);
    prove(connection, PeerProofs::Scope{PeerProofs::Teammate{admitted.subject, admitted.orgRole}});
    return AmbervaleJSON::Object{{"ok", true}, {"isolation", true}, {"user_id", admitted.subject}};
}

std::optional<AmbervaleAgentGates::Claims> AmbervaleAgentGates::claims(AmbervaleAgentConnectionID connection) const {
    auto found = connectionClaims_.find(connection);
    if (found == connectionClaims_.end()) return std::nullopt;
    return found->second;
}

AmbervaleAgentCaller AmbervaleAgentGates::callerOf(AmbervaleAgentConnectionID connection) const {
    return AmbervaleAgentCaller{claims(connection), proven(connection), partyOf(connection)};
}

std::optional<AmbervaleAgentGates::LaunchToPrepare> AmbervaleAgentGates::launchToPrepare(
    AmbervaleAgentConnectionID connection) const {
    auto held = claims(connection);
    if (!held) return std::nullopt;
    return LaunchToPrepare{held->subject, prepareTeammate_};
}

std::shared_ptr<const TeammateLaunch> AmbervaleAgentGates::LaunchToPrepare::make() const {
    try {
        return std::make_shared<const TeammateLaunch>(prepare(userID));
    } catch (const std::exception& error) {
        refuseTeammate(std::string("the teammate's environment cannot be made here: ") + error.what());
    }
}

void AmbervaleAgentGates::requireLanCredential(AmbervaleRPCMethod method, const AmbervaleRPCRequest& request,
                                               AmbervaleAgentConnectionID connection) {
    const bool hasTicket = claims(connection).has_value();
    const bool pinPresent = AmbervaleLanAuth::pinPresent(request.pin);
    bool checked = false;
    if (!AmbervaleLanAuth::allows(method, hasTicket, request.pin, limitedPINCheck(connection, &checked))) {
        logDenial(request, pinPresent, checked, connection);
        refuseAtGate(401, std::string(AmbervaleLanAuth::credentialRequiredMessage));
    }
    if (!hasTicket && pinPresent) {
        AmbervaleFileLogger::logLine("lan_pin_ok method=" + request.method, "auth");
        prove(connection, PeerProofs::Scope{});
    }
}

// The first denial of a burst is written and the rest of that second only
// counted, so that a client cannot push older lines out of the log by
// guessing. Requests without a PIN are paced apart: they never hide a wrong
// PIN's line. A wrong PIN the limiter let be checked is the trace of a guess:
// its line is written even when clients without proof have used up their
// share of the log host-wide, which others could do to hide their guesses.
// The limiter keeps those rare; PINs refused unheard while an address is
// paused are not, and need room in that share like any other line.
void AmbervaleAgentGates::logDenial(const AmbervaleRPCRequest& request, bool pinPresent, bool pinChecked,
                                    AmbervaleAgentConnectionID connection) {
    denialLog_->logLine(sourceOf(connection) + (pinPresent ? " pin" : " no pin"), clock_->now(),
                       "lan_credential_denied method=" + request.method + " pinPresent=" + (pinPresent ? "true" : "false"),
                       "auth", pinChecked ? LogThrottle::HostWide::always : LogThrottle::HostWide::needsRoom);
}

std::string AmbervaleAgentGates::requireSigningTenant(const AmbervaleAgentCaller& caller) const {
    if (!isolation_->isArmed()) refuseAtGate(403, "Private workspaces must be on to manage signing");
    auto tenant = caller.teammate();
    if (!tenant) refuseAtGate(401, "session.hello ticket required");
    return *tenant;
}

// Requests can be pipelined many to a write and spread over connections: the
// limiter counts them per client address, so neither speeds up guessing.
AmbervaleLanAuth::VerifyPIN AmbervaleAgentGates::limitedPINCheck(AmbervaleAgentConnectionID connection,
                                                                 bool* checked) const {
    if (!verifyPairingPIN_ || !pinAttempts_) return verifyPairingPIN_;
    return [this, source = sourceOf(connection), checked](const std::string& pin) {
        return pinAttempts_->attempt(source, [&] {
            if (checked) *checked = true;
            return verifyPairingPIN_(pin);
        });
    };
}

std::string AmbervaleAgentGates::sourceOf(AmbervaleAgentConnectionID connection) const {
    auto found = connectionSources_.find(connection);
    return found == connectionSources_.end() ? "unknown" : found->second;
}

std::string AmbervaleAgentGates::partyOf(AmbervaleAgentConnectionID connection) const {
    if (const auto held = claims(connection)) return "teammate " + held->subject;
    return "source " + sourceOf(connection);
}

void AmbervaleAgentGates::noteSource(AmbervaleAgentConnectionID connection, std::string source) {
    connectionSources_.insert_or_assign(connection, std::move(source));
}

void AmbervaleAgentGates::notePeer(AmbervaleAgentConnectionID connection, std::string peer) {
    connectionPeers_.insert_or_assign(connection, std::move(peer));
}

// The connection's proof lingers a while after it closes.
void AmbervaleAgentGates::forget(AmbervaleAgentConnectionID connection) {
    connectionClaims_.erase(connection);
    connectionSources_.erase(connection);
    connectionPeers_.erase(connection);
    provenConnections_.erase(connection);
    if (auto proof = connectionProofs_.find(connection); proof != connectionProofs_.end()) {
        peerProofs_->release(proof->second);
        connectionProofs_.erase(proof);
    }
}

const AmbervaleJSON* AmbervaleAgentGates::param(std::string_view key, const AmbervaleRPCRequest& request) {
    if (!request.params) return nullptr;
    auto found = request.params->find(key);
    return found == request.params->end() ? nullptr : &found->second;
}

}  // namespace velto
