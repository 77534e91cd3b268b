// The pairing PIN and the projects folder: chosen at construction, kept in
// the settings, changed on the owner's request.

#include "MacAmbervaleKit/isolation/TeamIsolationController.hpp"
#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/LogCategories.hpp"
#include "MacAmbervaleKit/runtime/AmbervaleRuntime.hpp"
#include "MacAmbervaleKit/ssh/auth/PairingPIN.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {

void AmbervaleRuntime::chooseProjectsRoot() {
    const auto stored = defaults_->string("projectsRoot");
    const std::filesystem::path path =
        stored && !stored->empty() ? std::filesystem::path(*stored) : env_.homeFolder / "Projects";
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        std::filesystem::create_directories(path, error);
        // Not fatal: the start of accepting tries again.
        if (error) {
            AmbervaleFileLogger::logLine("projects folder not created path=" + path.string() + " error=" + error.message(),
                                         "runtime");
        }
    }
    projectsRootPath.set(path.string());
}

std::string AmbervaleRuntime::choosePairingPIN() const {
    if (useFixedPIN.value()) {
        if (auto stored = defaults_->string("pairingPIN")) {
            if (auto pin = PairingPIN::normalizedPIN(*stored)) return *pin;
        }
        logAuth("stored fixed PIN is missing or not 4–8 digits; a new random PIN becomes the fixed PIN");
    }
    return PairingPIN::randomPIN();
}

void AmbervaleRuntime::persistPIN() {
    storeSetting("pairingPIN", [&] { defaults_->setString("pairingPIN", pairingPIN.value()); });
    storeSetting("useFixedPIN", [&] { defaults_->setBool("useFixedPIN", true); });
}

void AmbervaleRuntime::rotatePIN() {
    sshServer_->rotatePIN();
    pairingPIN.set(sshServer_->password());
    if (useFixedPIN.value()) persistPIN();
    logAuth("PIN rotated (fixed=" + flagText(useFixedPIN.value()) + ")");
}

void AmbervaleRuntime::setUseFixedPIN(bool on) {
    useFixedPIN.set(on);
    storeSetting("useFixedPIN", [&] { defaults_->setBool("useFixedPIN", on); });
    if (on) {
        persistPIN();
    } else {
        storeSetting("pairingPIN", [&] { defaults_->remove("pairingPIN"); });
    }
    logAuth("fixedPIN=" + flagText(on));
}

std::optional<std::string> AmbervaleRuntime::saveFixedPIN(const std::string& chosen) {
    const auto pin = PairingPIN::normalizedPIN(chosen);
    if (!pin) return std::string("PIN must be 4–8 digits.");
    sshServer_->setPassword(*pin);
    pairingPIN.set(*pin);
    setUseFixedPIN(true);
    logAuth("PIN saved len=" + std::to_string(UnicodeText::characterCount(*pin)));
    return std::nullopt;
}

void AmbervaleRuntime::chooseProjectsFolder() {
    if (!env_.chooseFolder) return;
    const auto chosen = env_.chooseFolder(projectsRoot());
    if (!chosen) return;
    projectsRootPath.set(chosen->string());
    storeSetting("projectsRoot", [&] { defaults_->setString("projectsRoot", chosen->string()); });
    sshServer_->setProjectsRoot(*chosen);
    agentServer_->setProjectsRoot(*chosen);
    env_.isolation->setSharedRoot(*chosen);
    AmbervaleFileLogger::logLine("projectsRoot=" + chosen->string(), "runtime");
}

}  // namespace velto
