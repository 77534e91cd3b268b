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
    return snapshot;
}

}  // namespace velto
