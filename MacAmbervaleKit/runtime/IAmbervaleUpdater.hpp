#pragma once

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include "protocol/cloud/CloudAmbervaleRelease.hpp"
#include "protocol/cloud/IVeltoCloudClient.hpp"
#include "protocol/wire/Error.hpp"

namespace velto {

// Brings a signed release from the cloud into place: staging checks and
// unpacks it, the installer replaces the running bundle once the host has
// quit. The runtime takes the interface so that its tests can script both.
class IAmbervaleUpdater {
public:
    // A release unpacked and checked, ready to install.
    struct StagedUpdate {
        std::filesystem::path payloadDir;
        std::filesystem::path app;
        std::string version;
        std::string build;
        std::string sha256;
        std::filesystem::path backup;
        std::filesystem::path zipPath;
        // The staged bundle's tree digest once every check passed; the
        // install script copies nothing else.
        std::string treeDigest;
    };

    class UpdateError : public Error {
    public:
        static UpdateError verificationFailed(const std::string& text) {
            return UpdateError(1, "Atualização recusada: " + text);
        }
        static UpdateError installFailed(const std::string& text) { return UpdateError(2, "Falha ao instalar: " + text); }
        static UpdateError bundleNotFound() {
            return UpdateError(3, "O pacote baixado não contém VeltoMacAmbervale.app.");
        }
        // A validly signed release that is not newer than the running build.
        static UpdateError notNewer(const std::string& version, const std::string& build) {
            return UpdateError(5, "Update " + version + " (" + build + ") is not newer than this host");
        }

    private:
        UpdateError(std::int64_t code, const std::string& message) : Error("AmbervaleUpdater", code, message) {}
    };

    virtual ~IAmbervaleUpdater() = default;

    // Downloads, verifies and unpacks the release away from the caller's
    // thread. Throws the client's errors or UpdateError.
    virtual boost::asio::awaitable<StagedUpdate> downloadAndStage(CloudAmbervaleRelease release,
                                                                  std::shared_ptr<IVeltoCloudClient> client) = 0;
    // Writes the install script and starts it detached; it waits for this
    // process to end. Throws UpdateError or the system's error.
    virtual void launchInstaller(const StagedUpdate& staged) = 0;
    // One line of "update.log".
    virtual void log(const std::string& message) = 0;
};

}  // namespace velto
