#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "MacAmbervaleKit/core/AmbervaleClientPresence.hpp"
#include "MacAmbervaleKit/proxy/ProxyHelperApprovalPrompt.hpp"
#include "MacAmbervaleKit/proxy/ProxyHelperApprovalStatus.hpp"
#include "MacAmbervaleKit/reach/AmbervaleDirectAddress.hpp"
#include "MacAmbervaleKit/runtime/AmbervaleUpdatePrompt.hpp"
#include "MacAmbervaleKit/runtime/PortConflictPrompt.hpp"
#include "protocol/proxy/DeviceProxyState.hpp"
#include "protocol/cloud/CloudTeamSnapshot.hpp"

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

    // The Account tab's cloud account, API address and team.
    bool cloudBusy = false;
    std::string cloudStatus;
    std::optional<std::string> cloudError;
    std::optional<std::string> cloudDeviceId;
    std::string cloudBaseURL;
    bool teamIsolationAllowed = false;
    bool teamIsolationEnabled = false;
    std::optional<CloudTeamSnapshot> teamSnapshot;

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

    // The Network tab: listen ports, the media bridge's origins, the proxy
    // helper and internet access.
    int sshPort = 0;
    int agentPort = 0;
    int mediaPort = 0;
    int mediaHTTPPort = 0;
    std::string mediaHTTPOrigins;
    std::string directAddressesSeenAt;
    ProxyHelperApprovalStatus proxyHelperStatus;
    std::optional<DeviceProxyState> proxyState;
    std::optional<std::string> proxyHelperRegistrationError;
    bool proxyHelperReloading = false;
    bool remoteAccessEnabled = false;
    bool remoteAccessBusy = false;
    std::optional<std::string> remotePublicIP;
    std::string remoteAccessStatus;
    std::optional<std::string> remoteAccessError;

    // The Settings tab: login item, update check and permissions.
    std::string openAtLoginDetail;
    bool openAtLoginNeedsAttention = false;
    bool updateCheckBusy = false;
    std::string updateCheckStatus;
    bool screenRecordingOK = false;
    bool screenRecordingStale = false;
    std::string screenRecordingDetail;
    bool accessibilityOK = false;
    std::string appVersion;
    std::int64_t appBuild = 0;

    // Reads the runtime; on the main actor only.
    static RuntimeSnapshot read(AmbervaleRuntime& runtime);
};

}  // namespace velto
