#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "MacAmbervaleKit/runtime/AmbervaleReleaseManifest.hpp"
#include "MacAmbervaleKit/runtime/IAmbervaleUpdater.hpp"

namespace velto {

// The host updates itself when it runs from a bundle its owner can write:
// "<folder>/VeltoMacAmbervale.app/bin/VeltoMacAmbervale". The bundle carries
// "update-key.pem", the Ed25519 key that every release manifest must be
// signed with. The manifest binds the archive's SHA-256 to its version and
// build; a release is taken only when the manifest is signed, newer than
// this build, the one the feed announced, the archive its own, and the
// unpacked bundle says it is that version and build ("Info.json"). Staging
// happens in a 0700 folder of the 0700 Updates folder; the install script
// then copies the checked tree over the whole bundle folder once this host
// has ended, and keeps it only when its digest is the one checked.
class AmbervaleUpdater final : public IAmbervaleUpdater {
public:
    struct Places {
        std::filesystem::path updatesDirectory;
        // The running host's executable and the arguments it got (argv[0] first).
        std::filesystem::path executable;
        std::vector<std::string> arguments;
        pid_t pid = 0;
        // The running build ("CFBundleVersion"); only newer releases install.
        std::int64_t runningBuild = 0;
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

    // The release's manifest once its signature holds against the bundle's
    // key, it is newer than the running build (else notNewer) and it is
    // the release the feed announced.
    AmbervaleReleaseManifest accept(const CloudAmbervaleRelease& release, const std::filesystem::path& bundle,
                                    const std::string& manifestText, const std::string& signature) const;
    // Unpacks the downloaded archive, when it is the manifest's, into a
    // fresh "payload-<build>", checks the bundle there and takes its
    // digest; blocking. On a refusal nothing stays staged.
    StagedUpdate stage(const CloudAmbervaleRelease& release, const AmbervaleReleaseManifest& manifest,
                       const std::filesystem::path& zipPath) const;

    static constexpr const char* kExecutable = "bin/VeltoMacAmbervale";
    static constexpr const char* kPublicKey = "update-key.pem";
    // The bundle's own information: "CFBundleShortVersionString" and
    // "CFBundleVersion" as text.
    static constexpr const char* kInfo = "Info.json";

private:
    void createUpdatesDirectory() const;

    Places places_;
};

}  // namespace velto
