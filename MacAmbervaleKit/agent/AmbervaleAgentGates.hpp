#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "MacAmbervaleKit/agent/AmbervaleAgentCaller.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentConnectionID.hpp"
#include "MacAmbervaleKit/core/AmbervaleLanAuth.hpp"
#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/core/LogThrottle.hpp"
#include "MacAmbervaleKit/core/PeerProofs.hpp"
#include "MacAmbervaleKit/core/PinAttemptLimiter.hpp"
#include "MacAmbervaleKit/isolation/ITeamIsolation.hpp"
#include "MacAmbervaleKit/isolation/TeammateLaunch.hpp"
#include "protocol/wire/AmbervaleJSON.hpp"
#include "protocol/wire/AmbervaleRPCMethod.hpp"
#include "protocol/wire/AmbervaleRPCRequest.hpp"

namespace velto {

// The credential checks every agent request passes before its method runs,
// and the ticket claims each connection presented. Team isolation is asked
// afresh for every request, since the owner may arm or disarm it at any time.
// Belongs to the main actor, like the server that owns it.
//
// Refusals are Error values of domain "AmbervaleAgent"; the client reads only
// their message, so each situation has a message of its own.
class AmbervaleAgentGates {
public:
    using Claims = ITeamIsolation::Claims;
    using Environment = std::map<std::string, std::string>;

    // Makes a teammate's launch; throws when its environment or folders
    // cannot be made. TeammateLaunch::prepare over the gates' isolation
    // unless set (tests confine in a way of their own). Called off the main
    // actor, on a worker: it must touch nothing the loop owns.
    using PrepareTeammate = std::function<TeammateLaunch(const std::string& userID)>;
    void setPrepareTeammate(PrepareTeammate prepare) { prepareTeammate_ = std::move(prepare); }

    // A teammate's launch the gates decided a request needs, not yet made.
    // The loop only decides who may start; making the launch (the tenant's
    // folders, its environment, its signing wrappers and status) costs what
    // the disk and the keychain tool take, so it is that party's work on a
    // worker, and the loop serves everyone else meanwhile. It holds values
    // only, so it can leave the main actor.
    struct LaunchToPrepare {
        std::string userID;
        PrepareTeammate prepare;
        // The launch, or the request's refusal: 403 "scope_denied: the
        // teammate's environment cannot be made here: <cause>". Nothing a
        // teammate asks for runs in the host's own environment.
        std::shared_ptr<const TeammateLaunch> make() const;
    };

    // What a request that passed the gates carries into its method. A
    // request of a connection that holds a teammate's claims, to a method
    // that starts programs, carries the teammate whose launch it needs: the
    // programs run in the teammate's sandbox with that launch's environment,
    // decided at admission and not again while they run. Any other request
    // starts nothing for a teammate.
    struct Admission {
        std::optional<LaunchToPrepare> teammate;
        // Whom the request acts for, as the gates found it on letting it in.
        AmbervaleAgentCaller caller{};
    };

    // Methods that start programs for their caller (the simulator tool, a
    // script, a coding-agent job's tools). Every other method a teammate may
    // call starts none for it.
    static constexpr std::array<AmbervaleRPCMethod, 11> programMethods{
        AmbervaleRPCMethod::simulatorsList,     AmbervaleRPCMethod::simulatorsBoot,
        AmbervaleRPCMethod::simulatorsShutdown, AmbervaleRPCMethod::simulatorsCloseWindow,
        AmbervaleRPCMethod::simulatorsFocus,    AmbervaleRPCMethod::appsInstall,
        AmbervaleRPCMethod::appsLaunch,         AmbervaleRPCMethod::appsTerminate,
        AmbervaleRPCMethod::macStreamSetTarget, AmbervaleRPCMethod::scriptsExec,
        AmbervaleRPCMethod::agentHostStart,
    };

    // Methods that, under team isolation, only an organisation owner or admin
    // may call: whatever reaches the owner's own apps, windows and tools.
    static constexpr std::array<AmbervaleRPCMethod, 23> scopedMethods{
        AmbervaleRPCMethod::macAppsList,        AmbervaleRPCMethod::macAppsLaunch,
        AmbervaleRPCMethod::macAppsFocus,       AmbervaleRPCMethod::macWindowsList,
        AmbervaleRPCMethod::macDisplaysList,    AmbervaleRPCMethod::automationsList,
        AmbervaleRPCMethod::automationsSave,    AmbervaleRPCMethod::automationsDelete,
        AmbervaleRPCMethod::automationsRun,     AmbervaleRPCMethod::scriptsList,
        AmbervaleRPCMethod::scriptsSave,        AmbervaleRPCMethod::scriptsDelete,
        AmbervaleRPCMethod::scriptsPurge,       AmbervaleRPCMethod::scriptsRun,
        AmbervaleRPCMethod::mcpList,            AmbervaleRPCMethod::mcpSave,
        AmbervaleRPCMethod::mcpDelete,          AmbervaleRPCMethod::mcpTools,
        AmbervaleRPCMethod::mcpCall,            AmbervaleRPCMethod::skillsList,
        AmbervaleRPCMethod::skillsSave,         AmbervaleRPCMethod::skillsDelete,
        AmbervaleRPCMethod::skillsContent,
    };

    // Methods that reach the owner's own MCP servers, scripts and automations:
    // they run as the owner, outside any sandbox, with the owner's secrets,
    // so no teammate calls them, whatever its organisation role. Each
    // refusal says why.
    struct OwnerOnly {
        AmbervaleRPCMethod method;
        std::string_view reason;
    };
    static const std::array<OwnerOnly, 12> ownerOnlyMethods;

    // The refusal of something only the owner may do: 403, "scope_denied"
    // and why, so a client that reads the word reads the same answer.
    [[noreturn]] static void refuseTeammate(std::string_view reason);

    explicit AmbervaleAgentGates(std::shared_ptr<ITeamIsolation> isolation);

    ITeamIsolation& isolation() const { return *isolation_; }

    // Compares a candidate with the pairing PIN. While none is installed, no
    // PIN verifies.
    void setVerifyPairingPIN(AmbervaleLanAuth::VerifyPIN verify) { verifyPairingPIN_ = std::move(verify); }
    const AmbervaleLanAuth::VerifyPIN& verifyPairingPIN() const { return verifyPairingPIN_; }

    // Where wrong PINs are counted; the host's shared limiter unless set.
    // Without one (benchmarks compare against that) every PIN is checked.
    void setPinAttemptLimiter(std::shared_ptr<PinAttemptLimiter> limiter) { pinAttempts_ = std::move(limiter); }
    // The client address a connection's PIN attempts count against, and
    // whose credential denials are logged at most once a second.
    void noteSource(AmbervaleAgentConnectionID connection, std::string source);
    // The time the denial log is paced by; the system's unless set.
    void setClock(const Clock& clock) { clock_ = &clock; }
    // Where refused requests are logged (tests give one with a budget of their own).
    void setDenialLog(std::shared_ptr<LogThrottle> log) { denialLog_ = std::move(log); }

    // Where a connection that passes the PIN or a ticket proves its peer for
    // the media and input ports; the host's shared record unless set.
    void setPeerProofs(std::shared_ptr<PeerProofs> proofs) { peerProofs_ = std::move(proofs); }
    const std::shared_ptr<PeerProofs>& peerProofs() const { return peerProofs_; }
    // The peer a connection proves (PeerProofs::peerOf its socket).
    void notePeer(AmbervaleAgentConnectionID connection, std::string peer);

    static bool isScoped(AmbervaleRPCMethod method);
    static bool startsPrograms(AmbervaleRPCMethod method);
    // Why no teammate may call the method, or none when a teammate may.
    static std::optional<std::string_view> ownerOnlyReason(AmbervaleRPCMethod method);

    // The method of a name, exactly; any other name is refused whatever the
    // credentials ("Unknown method <name>").
    static AmbervaleRPCMethod lookUp(const std::string& name);

    // The gates for every method but "session.hello", in their order: the
    // ticket under isolation ("ping" exempt), the role for scoped methods,
    // the owner's own tools for a connection with claims (whatever its role,
    // and also once isolation is off), else the LAN credential. Decides
    // only who may: a teammate's launch is named, not made.
    Admission admit(AmbervaleRPCMethod method, const AmbervaleRPCRequest& request,
                    AmbervaleAgentConnectionID connection);

    // "session.hello": under isolation, admits the ticket in params and keeps
    // its claims for the connection.
    AmbervaleJSON sessionHello(const AmbervaleRPCRequest& request, AmbervaleAgentConnectionID connection);

    std::optional<Claims> claims(AmbervaleAgentConnectionID connection) const;
    // Whether the connection has passed the pairing PIN or a ticket, on any
    // of its requests so far.
    bool proven(AmbervaleAgentConnectionID connection) const { return provenConnections_.contains(connection); }
    // Whom a request of the connection acts for now: admit hands it to the
    // request, which keeps it however long it waits. Only a connection that
    // passed the PIN and holds no claims speaks for the owner (sees the
    // owner's tools whole); a teammate of any role is a teammate.
    AmbervaleAgentCaller callerOf(AmbervaleAgentConnectionID connection) const;
    // The launch the connection's teammate needs, for whatever the
    // connection holds claims (also once isolation is off: claims still
    // speak for a teammate); none for a connection without claims. Nothing
    // is made here: LaunchToPrepare::make does that, off the loop.
    std::optional<LaunchToPrepare> launchToPrepare(AmbervaleAgentConnectionID connection) const;

    // Whom a request's blocking work is queued for, so that one party's work
    // never takes every shared worker: the teammate whose claims the
    // connection holds, else the connection's source (a kernel-proven local
    // party, or a remote address).
    std::string partyOf(AmbervaleAgentConnectionID connection) const;

    void requireLanCredential(AmbervaleRPCMethod method, const AmbervaleRPCRequest& request,
                              AmbervaleAgentConnectionID connection);
    // The teammate id that signing methods act for.
    std::string requireSigningTenant(const AmbervaleAgentCaller& caller) const;

    // Drops what a closed connection presented.
    void forget(AmbervaleAgentConnectionID connection);
    std::size_t claimCount() const { return connectionClaims_.size(); }

    // A member of the request's "params", or nothing.
    static const AmbervaleJSON* param(std::string_view key, const AmbervaleRPCRequest& request);

private:
    // `checked`, when given, is set once the limiter lets a PIN be checked.
    AmbervaleLanAuth::VerifyPIN limitedPINCheck(AmbervaleAgentConnectionID connection, bool* checked = nullptr) const;
    std::string sourceOf(AmbervaleAgentConnectionID connection) const;
    void logDenial(const AmbervaleRPCRequest& request, bool pinPresent, bool pinChecked,
                   AmbervaleAgentConnectionID connection);
    void proveWithPIN(const AmbervaleRPCRequest& request, AmbervaleAgentConnectionID connection);
    void prove(AmbervaleAgentConnectionID connection, PeerProofs::Scope scope);

    std::shared_ptr<ITeamIsolation> isolation_;
    PrepareTeammate prepareTeammate_;
    AmbervaleLanAuth::VerifyPIN verifyPairingPIN_;
    std::shared_ptr<PinAttemptLimiter> pinAttempts_ = PinAttemptLimiter::shared();
    std::map<AmbervaleAgentConnectionID, Claims> connectionClaims_;
    std::map<AmbervaleAgentConnectionID, std::string> connectionSources_;
    std::shared_ptr<PeerProofs> peerProofs_ = PeerProofs::shared();
    std::map<AmbervaleAgentConnectionID, std::string> connectionPeers_;
    std::map<AmbervaleAgentConnectionID, PeerProofs::Holder> connectionProofs_;
    std::set<AmbervaleAgentConnectionID> provenConnections_;
    const Clock* clock_ = &SystemClock::shared();
    std::shared_ptr<LogThrottle> denialLog_ = std::make_shared<LogThrottle>();
};

}  // namespace velto
