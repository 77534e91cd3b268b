#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "MacAmbervaleKit/core/AmbervaleClientPresence.hpp"
#include "MacAmbervaleKit/proxy/ProxyHelperApprovalPrompt.hpp"
#include "MacAmbervaleKit/reach/AmbervaleDirectAddress.hpp"
#include "MacAmbervaleKit/runtime/AmbervaleUpdatePrompt.hpp"
#include "MacAmbervaleKit/runtime/PortConflictPrompt.hpp"

namespace velto {

class AmbervaleRuntime;

// A copy of every runtime value the window and the tray menu show, read in
// one go on the main actor and handed to the GUI thread, which never reads
// the runtime itself.
struct RuntimeSnapshot {
    // Counts the snapshots a bridge made; the first read is 1.
    std::uint64_t sequence = 0;

    bool isRunning = false;
    std::string statusText;
    std::string pairingPIN;
    bool useFixedPIN = false;
    std::string projectsRootPath;
    std::optional<std::string> lastError;
    std::vector<AmbervaleDirectAddress> directAddresses;
    std::optional<AmbervaleDirectAddress> preferredDirectAddress;

    bool cloudSignedIn = false;
    std::optional<std::string> cloudEmail;
    bool cloudRelayConnected = false;
    bool cloudRelayEnabled = false;

    bool openAtLogin = false;
    bool autoStartAccepting = false;

    std::vector<AmbervaleClientPresence> clients;
    int userCount = 0;
    int connectionCount = 0;

    std::optional<PortConflictPrompt> portConflictPrompt;
    std::optional<AmbervaleUpdatePrompt> updatePrompt;
    std::optional<std::string> updateProgress;
    std::optional<std::string> updateError;
    std::optional<ProxyHelperApprovalPrompt> proxyHelperPrompt;

    // Reads the runtime; on the main actor only.
    static RuntimeSnapshot read(AmbervaleRuntime& runtime);
};

}  // namespace velto
