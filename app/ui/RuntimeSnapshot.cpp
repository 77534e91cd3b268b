#include "app/ui/RuntimeSnapshot.hpp"

#include "MacAmbervaleKit/runtime/AmbervaleRuntime.hpp"

namespace velto {

RuntimeSnapshot RuntimeSnapshot::read(AmbervaleRuntime& runtime) {
    RuntimeSnapshot snapshot;
    snapshot.isRunning = runtime.isRunning.value();
    snapshot.statusText = runtime.statusText.value();
    snapshot.pairingPIN = runtime.pairingPIN.value();
    snapshot.useFixedPIN = runtime.useFixedPIN.value();
    snapshot.projectsRootPath = runtime.projectsRootPath.value();
    snapshot.lastError = runtime.lastError.value();
    snapshot.directAddresses = runtime.directAddresses.value();
    snapshot.preferredDirectAddress = runtime.preferredDirectAddress();
    snapshot.cloudSignedIn = runtime.cloudSignedIn.value();
    snapshot.cloudEmail = runtime.cloudEmail.value();
    snapshot.cloudRelayConnected = runtime.cloudRelayConnected.value();
    snapshot.cloudRelayEnabled = runtime.cloudRelayEnabled.value();
    snapshot.cloudBusy = runtime.cloudBusy.value();
    snapshot.cloudStatus = runtime.cloudStatus.value();
    snapshot.cloudError = runtime.cloudError.value();
    snapshot.cloudDeviceId = runtime.cloudDeviceId.value();
    snapshot.cloudBaseURL = runtime.cloudBaseURL.value();
    snapshot.teamIsolationAllowed = runtime.teamIsolationAllowed.value();
    snapshot.teamIsolationEnabled = runtime.teamIsolationEnabled.value();
    snapshot.teamSnapshot = runtime.teamSnapshot.value();
    snapshot.openAtLogin = runtime.openAtLogin.value();
    snapshot.autoStartAccepting = runtime.autoStartAccepting.value();
    snapshot.clients = runtime.clients().clients.value();
    snapshot.userCount = runtime.clients().userCount();
    snapshot.connectionCount = runtime.clients().connectionCount();
    snapshot.portConflictPrompt = runtime.portConflictPrompt.value();
    snapshot.updatePrompt = runtime.updatePrompt.value();
    snapshot.updateProgress = runtime.updateProgress.value();
    snapshot.updateError = runtime.updateError.value();
    snapshot.proxyHelperPrompt = runtime.proxyHelperPrompt.value();

    snapshot.sshPort = runtime.sshPort.value();
    snapshot.agentPort = runtime.agentPort.value();
    snapshot.mediaPort = runtime.mediaPort.value();
    snapshot.mediaHTTPPort = runtime.mediaHTTPPort.value();
    snapshot.mediaHTTPOrigins = runtime.mediaHTTPOrigins.value();
    snapshot.directAddressesSeenAt = runtime.directAddressesSeenAt.value();
    snapshot.proxyHelperStatus = runtime.proxyHelperStatus.value();
    snapshot.proxyState = runtime.proxyState.value();
    snapshot.proxyHelperRegistrationError = runtime.proxyHelperRegistrationError.value();
    snapshot.proxyHelperReloading = runtime.proxyHelperReloading.value();
    snapshot.remoteAccessEnabled = runtime.remoteAccessEnabled.value();
    snapshot.remoteAccessBusy = runtime.remoteAccessBusy.value();
    snapshot.remotePublicIP = runtime.remotePublicIP.value();
    snapshot.remoteAccessStatus = runtime.remoteAccessStatus.value();
    snapshot.remoteAccessError = runtime.remoteAccessError.value();

    snapshot.openAtLoginDetail = runtime.openAtLoginDetail.value();
    snapshot.openAtLoginNeedsAttention = runtime.openAtLoginNeedsAttention.value();
    snapshot.updateCheckBusy = runtime.updateCheckBusy.value();
    snapshot.updateCheckStatus = runtime.updateCheckStatus.value();
    snapshot.screenRecordingOK = runtime.screenRecordingOK.value();
    snapshot.screenRecordingStale = runtime.screenRecordingStale.value();
    snapshot.screenRecordingDetail = runtime.screenRecordingDetail.value();
    snapshot.accessibilityOK = runtime.accessibilityOK.value();
    snapshot.appVersion = runtime.appVersion();
    snapshot.appBuild = runtime.appBuild();
    return snapshot;
}

}  // namespace velto
