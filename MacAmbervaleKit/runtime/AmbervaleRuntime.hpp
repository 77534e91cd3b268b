#pragma once

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "protocol/cloud/IVeltoCloudClient.hpp"
#include "protocol/proxy/DeviceProxyState.hpp"
#include "MacAmbervaleKit/proxy/ProxyHelperApprovalMemory.hpp"
#include "MacAmbervaleKit/proxy/ProxyHelperApprovalPrompt.hpp"
#include "MacAmbervaleKit/proxy/ProxyHelperApprovalStatus.hpp"
#include "MacAmbervaleKit/reach/AmbervaleDirectAddress.hpp"
#include "MacAmbervaleKit/reach/ICloudRelayTunnel.hpp"
#include "MacAmbervaleKit/runtime/BonjourAdvertiser.hpp"
#include "MacAmbervaleKit/core/AmbervaleClientPresenceStore.hpp"
#include "MacAmbervaleKit/runtime/AmbervaleListenPortHygiene.hpp"
#include "MacAmbervaleKit/runtime/AmbervaleRuntimeEnvironment.hpp"
#include "MacAmbervaleKit/runtime/AmbervaleUpdatePrompt.hpp"
#include "MacAmbervaleKit/runtime/IAmbervaleUpdater.hpp"
#include "MacAmbervaleKit/runtime/PortConflictPrompt.hpp"
#include "MacAmbervaleKit/core/Published.hpp"
#include "MacAmbervaleKit/runtime/ScreenProbeResult.hpp"
#include "protocol/cloud/CloudTeamSnapshot.hpp"

namespace velto {

// The one long-lived object of the host: it builds the servers, starts and
// stops accepting clients in a fixed order, recovers from lost listeners,
// resumes after a crash, and publishes the state the owner sees.
//
// It belongs to the main actor: make it there, call every operation there
// and observe its published values there. Operations never throw to their
// caller; what goes wrong ends in the published texts (statusText,
// lastError, cloudStatus, ...) and the log. Asynchronous operations are
// coroutines on the main actor; other main-actor work, including a stop,
// may run at each of their waits.
class AmbervaleRuntime : public std::enable_shared_from_this<AmbervaleRuntime> {
    struct ConsentWait;

public:
    using Holder = AmbervaleListenPortHygiene::Holder;

    // Builds the runtime and, unless the environment says otherwise, starts
    // its launch task. On the main actor.
    static std::shared_ptr<AmbervaleRuntime> make(AmbervaleRuntimeEnvironment environment);
    ~AmbervaleRuntime();
    AmbervaleRuntime(const AmbervaleRuntime&) = delete;
    AmbervaleRuntime& operator=(const AmbervaleRuntime&) = delete;

    // --- published state -----------------------------------------------------
    Published<bool> isRunning{false};
    Published<std::string> statusText{"Stopped"};
    Published<std::string> pairingPIN;
    Published<bool> useFixedPIN{false};
    // The window may change the four ports; they last until the host quits.
    Published<int> sshPort{2222};
    Published<int> agentPort{27821};
    Published<int> mediaPort{27822};
    Published<int> mediaHTTPPort{27823};
    Published<int> inputPort{27824};
    // Editable by the window; a changed text is stored as the bridge's origins.
    Published<std::string> mediaHTTPOrigins;
    Published<std::string> projectsRootPath;
    Published<std::optional<std::string>> lastError;
    Published<std::optional<PortConflictPrompt>> portConflictPrompt;
    Published<bool> screenRecordingOK{false};
    Published<bool> accessibilityOK{false};
    Published<bool> screenRecordingStale{false};
    Published<std::string> screenRecordingDetail;
    Published<bool> permissionsNeedRelaunch{false};
    Published<bool> openAtLogin{false};
    Published<std::string> openAtLoginDetail;
    Published<bool> openAtLoginNeedsAttention{false};
    Published<bool> autoStartAccepting{false};
    Published<bool> remoteAccessEnabled{false};
    Published<bool> remoteAccessBusy{false};
    Published<std::optional<std::string>> remotePublicIP;
    Published<std::string> remoteAccessStatus;
    Published<std::optional<std::string>> remoteAccessError;
    Published<std::vector<AmbervaleDirectAddress>> directAddresses;
    Published<std::string> directAddressesSeenAt;
    Published<std::optional<std::string>> cloudEmail;
    Published<bool> cloudSignedIn{false};
    Published<bool> cloudBusy{false};
    Published<std::string> cloudStatus;
    Published<std::optional<std::string>> cloudError;
    Published<bool> cloudRelayConnected{false};
    Published<std::optional<std::string>> cloudDeviceId;
    Published<std::string> cloudBaseURL;
    Published<bool> cloudRelayEnabled{true};
    Published<bool> teamIsolationAllowed{false};
    Published<bool> teamIsolationEnabled{false};
    Published<std::optional<CloudTeamSnapshot>> teamSnapshot;
    Published<std::optional<AmbervaleUpdatePrompt>> updatePrompt;
    Published<bool> updateCheckBusy{false};
    Published<std::string> updateCheckStatus;
    Published<bool> updateInstalling{false};
    Published<std::optional<std::string>> updateProgress;
    Published<std::optional<std::string>> updateError;
    Published<std::optional<DeviceProxyState>> proxyState;
    Published<ProxyHelperApprovalStatus> proxyHelperStatus;
    Published<std::optional<ProxyHelperApprovalPrompt>> proxyHelperPrompt;
    Published<std::optional<std::string>> proxyHelperRegistrationError;
    Published<bool> proxyHelperReloading{false};

    // --- construction and launch --------------------------------------------
    boost::asio::awaitable<void> launch();
    boost::asio::awaitable<void> checkCloudSessionOnLaunch();
    boost::asio::awaitable<void> resumeAcceptingOnLaunch();
    boost::asio::awaitable<void> refreshTeamSnapshot();
    void refreshStatusLine();
    void notifyClientConnected();
    std::vector<AmbervaleDirectAddress> refreshDirectAddresses();
    // A login joins presence as an "ssh" client and leaves it when its
    // connection ends.
    void handleSSHAuthenticated(std::uint64_t login);
    void handleSSHLoginEnded(std::uint64_t login);
    void applyCloudAuthChange(bool signedIn);
    void handleCloudSessionExpired();
    // Ends any recovery for good and marks a clean exit, so that the next
    // launch does not resume as after a crash.
    void prepareForExit();

    // --- accepting ------------------------------------------------------------
    boost::asio::awaitable<void> startAccepting();
    boost::asio::awaitable<void> stopAccepting();
    boost::asio::awaitable<void> beginAccepting();
    boost::asio::awaitable<void> stopServers();
    boost::asio::awaitable<void> recoverAccepting(std::string reason);
    boost::asio::awaitable<bool> reclaimServicePorts();
    boost::asio::awaitable<bool> askToStopPortHolders(std::vector<Holder> holders);
    // The owner's answer to portConflictPrompt: true stops the holders.
    void resolvePortConflict(bool stop);
    std::map<std::string, std::string> bonjourTXT() const;

    // --- permissions and login item -------------------------------------------
    boost::asio::awaitable<void> refreshPermissions(bool force);
    boost::asio::awaitable<ScreenProbeResult> probeScreenCapture();
    void applyScreenProbe(const ScreenProbeResult& result);
    void applyCapturePermissionChange(bool ok, const std::string& detail);
    void promptAccessibilityIfNeeded();
    void refreshLoginItemStatus();
    void setOpenAtLogin(bool on);
    void setAutoStartAccepting(bool on);
    void openLoginItemsSettings();

    // --- pairing PIN and projects folder -------------------------------------
    void persistPIN();
    void rotatePIN();
    void setUseFixedPIN(bool on);
    // The error text for the owner, or none when the PIN was saved.
    std::optional<std::string> saveFixedPIN(const std::string& text);
    void chooseProjectsFolder();

    // --- cloud presence and the proxy helper ----------------------------------
    boost::asio::awaitable<void> startCloudPresence();
    boost::asio::awaitable<void> startCloudRelay();
    boost::asio::awaitable<void> stopCloudPresence();
    void notifyCloudNeedsSignIn(const std::string& reason);
    // --- cloud heartbeat and the account and team actions --------------------
    void startCloudHeartbeat();
    boost::asio::awaitable<void> sendCloudHeartbeat();
    void setCloudBaseURL(const std::string& text);
    boost::asio::awaitable<void> reloadCloudSession();
    boost::asio::awaitable<void> cloudSignIn(std::string email, std::string password);
    boost::asio::awaitable<void> cloudCreateAccount(std::string email, std::string password);
    boost::asio::awaitable<void> cloudSignOut();
    // Takes the text the owner typed to confirm, never the stored e-mail.
    boost::asio::awaitable<void> deleteCloudAccount(std::string confirmEmail);
    // Returns at once; the relay starts or stops in a main-actor task.
    void setCloudRelayEnabled(bool on);
    boost::asio::awaitable<void> setTeamIsolation(bool on);
    boost::asio::awaitable<bool> applyIsolationPolicyToken(std::optional<std::string> token, std::string deviceId);
    boost::asio::awaitable<void> inviteTeammate(std::string email);
    boost::asio::awaitable<void> revokeInvite(std::string inviteId);
    boost::asio::awaitable<void> acceptInvite(std::string inviteId);
    void handleCloudDirectoryFailure(const std::string& description);
    void relayRequiresSignIn();
    // One report of the relay tunnel. Holds the runtime weakly: a report
    // that arrives after the runtime is gone is still logged.
    static boost::asio::awaitable<void> handleCloudRelayState(std::weak_ptr<AmbervaleRuntime> weak, bool connected,
                                                              std::optional<std::string> message);
    boost::asio::awaitable<void> evaluateProxyHelperApproval(bool hasActiveProfile);
    boost::asio::awaitable<void> checkProxyHelperProtocol();
    // Applies or clears the account's proxy profile, publishes the outcome
    // and reports it to the cloud for this device.
    boost::asio::awaitable<void> syncProxyProfile(std::string deviceId);
    // A reload of the helper is published while it runs and ends with a new
    // synchronisation when this device is known.
    void observeProxyHelperReloads();
    boost::asio::awaitable<void> resyncProxyProfile();
    // Reads the helper's status again and publishes it; without a flag the
    // published status's active-profile flag stays.
    boost::asio::awaitable<ProxyHelperApprovalStatus> proxyHelperApprovalStatus(
        std::optional<bool> hasActiveProfile = std::nullopt);
    // Reloads the helper, publishes where it stands and, when this device is
    // known, applies the profile again. A request during a reload returns at once.
    boost::asio::awaitable<void> reloadProxyHelper(std::string reason);
    // The owner goes to approve the helper: the open question is answered.
    void openProxyHelperApprovalSettings();
    // "Not now": the plain question is not asked again, in this launch or
    // the next ones, until the helper is found running.
    void dismissProxyHelperPrompt();

    // --- internet access, diagnostics, permission actions and updates ---------
    boost::asio::awaitable<void> enableRemoteAccess();
    boost::asio::awaitable<void> disableRemoteAccess(bool fromStop);
    std::optional<AmbervaleDirectAddress> preferredDirectAddress() const;
    // Private (10/8, 172.16/12, 192.168/16) or carrier-grade NAT (100.64/10).
    static bool isPrivateOrCGNATIPv4(const std::string& ip);
    // The copy and reveal actions return at once; the work runs on a worker.
    void copyRemoteConnectionInfo();
    void copyPublicIP();
    void revealLogFile();
    void revealReportsFolder();
    void requestPermissions();
    void recheckPermissions();
    void openScreenRecordingSettings();
    void openAccessibilitySettings();
    // Starts the host again once this process has ended, then terminates.
    void relaunch();
    std::string appVersion() const;
    std::int64_t appBuild() const;
    boost::asio::awaitable<void> checkForUpdates(bool userInitiated);
    void skipUpdate(bool skipBuild);
    void openUpdateDownload();
    boost::asio::awaitable<void> installUpdate();

    // --- what tests and the window may read ----------------------------------
    AmbervaleClientPresenceStore& clients() { return *clients_; }
    IRuntimeSSHServer& sshServer() { return *sshServer_; }
    IRuntimeAgentServer& agentServer() { return *agentServer_; }
    bool wantAccepting() const { return wantAccepting_; }
    std::int64_t recoverGeneration() const { return recoverGeneration_; }
    double recoverBackoff() const { return recoverBackoff_; }
    bool recoveredFromCrash() const { return recoveredFromCrash_; }
    bool recoverInFlight() const { return recoverInFlight_; }
    bool suppressRecoverForPortPrompt() const { return suppressRecoverForPortPrompt_; }
    int lastNotifiedUserCount() const { return lastNotifiedUserCount_; }
    const std::optional<ScreenProbeResult>& lastScreenProbe() const { return lastScreenProbe_; }

private:
    explicit AmbervaleRuntime(AmbervaleRuntimeEnvironment environment);

    void construct();
    void reportIgnoredSettings();
    void chooseProjectsRoot();
    std::string choosePairingPIN() const;
    void applyStoredPorts();
    void applySandboxLimits();
    void removeLeftTeammateGroups();
    void wireServerCallbacks();
    void subscribeToPresence();
    void requestNotificationAuthorization();
    void connectCloudClient();
    void applyStoredCloudSettings();
    void logLaunchLine();

    using Task = std::function<boost::asio::awaitable<void>(AmbervaleRuntime&)>;
    // A callback for other threads: each call starts `task` as a new
    // main-actor task, holding the runtime only while it runs; nothing
    // happens once the runtime is gone.
    std::function<void()> hopping(Task task);
    void spawn(Task task);

    std::filesystem::path projectsRoot() const;
    bool handServicePorts();
    boost::asio::awaitable<void> failurePath(const std::string& description);
    boost::asio::awaitable<bool> advertiseBonjour(const std::string& ip);
    void finishStart();
    void resumeConsent(const std::shared_ptr<ConsentWait>& wait, bool answer);
    void endRecoveryPause();
    std::vector<int> servicePorts() const;

    bool preflight();
    void setMediaHTTPOrigins(const std::string& text);
    // Stores a setting; a write that fails is logged and changes nothing.
    void storeSetting(const std::string& key, const std::function<void()>& write);
    void post(const UserNotification& notification, std::function<void(std::optional<std::string>)> done = {});
    // Cloud presence and account helpers.
    std::string cloudComputerName() const;
    void dropCloudTunnel();
    boost::asio::awaitable<void> signInWithPassword(std::string email, std::string password, bool create);
    boost::asio::awaitable<void> runTeamRequest(boost::asio::awaitable<void> request);

    AmbervaleRuntimeEnvironment env_;

    std::unique_ptr<AmbervaleClientPresenceStore> clients_;
    // The presence entry of each SSH login whose connection is still open.
    std::map<std::uint64_t, std::string> sshPresence_;
    std::unique_ptr<IRuntimeSSHServer> sshServer_;
    std::unique_ptr<IRuntimeAgentServer> agentServer_;
    std::unique_ptr<BonjourAdvertiser> bonjour_;
    std::shared_ptr<IUPnPPortMapper> upnp_;
    std::shared_ptr<IUserDefaults> defaults_;

    bool didPromptScreenThisLaunch_ = false;
    bool didPromptAccessibilityThisLaunch_ = false;
    bool skipScreenCaptureKitProbe_ = false;
    std::optional<ScreenProbeResult> lastScreenProbe_;
    Subscription clientsCancellable_;
    Subscription clientsRefreshCancellable_;
    Subscription mediaHTTPOriginsHandler_;
    // The browser sign-in's milestones, written to the log for the runtime's life.
    Subscription oauthLog_;
    std::string storedMediaHTTPOrigins_;
    int lastNotifiedUserCount_ = 0;
    ProxyHelperApprovalMemory proxyHelperMemory_;
    std::shared_ptr<ICloudRelayTunnel> cloudTunnel_;
    std::optional<std::stop_source> cloudHeartbeatTask_;
    bool wantAccepting_ = false;
    std::int64_t recoverGeneration_ = 0;
    double recoverBackoff_ = 1.0;
    bool recoveredFromCrash_ = false;
    bool recoverInFlight_ = false;
    std::shared_ptr<ConsentWait> portConflictContinuation_;
    bool suppressRecoverForPortPrompt_ = false;
    // Ends the pause of the running recovery loop early.
    std::stop_source recoverPause_;
    // Internet access and updates.
    void copyToPasteboard(std::string text);
    void openAddress(std::string address);
};

}  // namespace velto
