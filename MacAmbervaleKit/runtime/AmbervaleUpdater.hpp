#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "MacAmbervaleKit/runtime/IAmbervaleUpdater.hpp"

namespace velto {

// The host updates itself when it runs from a bundle its owner can write:
// "<folder>/VeltoMacAmbervale.app/bin/VeltoMacAmbervale". The bundle carries
// "update-key.pem", the Ed25519 key that every release archive must be
// signed with; nothing is unpacked or replaced before that signature holds.
// Staging happens in the Updates folder; the install script then replaces
// the whole bundle folder once this host has ended, with no root and no
// package manager.
class AmbervaleUpdater final : public IAmbervaleUpdater {
public:
    struct Places {
        std::filesystem::path updatesDirectory;
        // The running host's executable and the arguments it got (argv[0] first).
        std::filesystem::path executable;
        std::vector<std::string> arguments;
        pid_t pid = 0;
    };

    explicit AmbervaleUpdater(Places places);

    // This process: "Updates" in the application folder, /proc/self/exe and
    // the arguments the crash guard relaunches with.
    static Places standard();

    // The bundle folder when executable is its "bin/VeltoMacAmbervale".
    static std::optional<std::filesystem::path> installedBundle(const std::filesystem::path& executable);
    // The first ".app" folder of payload, in sorted order, whose
    // "bin/VeltoMacAmbervale" is an executable regular file.
    static std::optional<std::filesystem::path> findApp(const std::filesystem::path& payload);

    boost::asio::awaitable<StagedUpdate> downloadAndStage(CloudAmbervaleRelease release,
                                                          std::shared_ptr<IVeltoCloudClient> client) override;
    void launchInstaller(const StagedUpdate& staged) override;
    void log(const std::string& message) override;

    // Verifies the downloaded archive against the bundle's key and unpacks it
    // into a fresh "payload-<build>"; blocking.
    StagedUpdate stage(const CloudAmbervaleRelease& release, const std::filesystem::path& bundle,
                       const std::filesystem::path& zipPath, const std::string& signature) const;

    static constexpr const char* kExecutable = "bin/VeltoMacAmbervale";
    static constexpr const char* kPublicKey = "update-key.pem";

private:
    void createUpdatesDirectory() const;

    Places places_;
};

}  // namespace velto
