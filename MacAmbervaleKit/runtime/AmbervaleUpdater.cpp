#include "MacAmbervaleKit/runtime/AmbervaleUpdater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "MacAmbervaleKit/core/AmbervaleCrashGuard.hpp"
#include "MacAmbervaleKit/core/BlockingWork.hpp"
#include "MacAmbervaleKit/runtime/AmbervaleInstallScript.hpp"
#include "MacAmbervaleKit/runtime/AmbervaleReleaseSignature.hpp"
#include "MacAmbervaleKit/runtime/AmbervaleUpdateArchive.hpp"
#include "platform/AppFolders.hpp"
#include "platform/AtomicFile.hpp"
#include "protocol/wire/JSONDate.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;

fs::path signaturePath(const fs::path& zipPath) { return fs::path(zipPath.string() + ".sig"); }

bool isExecutableFile(const fs::path& path) {
    std::error_code error;
    const auto status = fs::symlink_status(path, error);
    return !error && fs::is_regular_file(status) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

AmbervaleUpdater::AmbervaleUpdater(Places places) : places_(std::move(places)) {}

AmbervaleUpdater::Places AmbervaleUpdater::standard() {
    Places places;
    places.updatesDirectory = AppFolders::applicationFolder() / "Updates";
    std::error_code error;
    places.executable = fs::read_symlink("/proc/self/exe", error);
    places.arguments = AmbervaleCrashGuard::launchArguments();
    places.pid = ::getpid();
    return places;
}

std::optional<fs::path> AmbervaleUpdater::installedBundle(const fs::path& executable) {
    const fs::path bin = executable.parent_path();
    const fs::path bundle = bin.parent_path();
    if (executable.filename() != "VeltoMacAmbervale" || bin.filename() != "bin" || bundle.extension() != ".app") {
        return std::nullopt;
    }
    return bundle;
}

std::optional<fs::path> AmbervaleUpdater::findApp(const fs::path& payload) {
    std::vector<fs::path> candidates;
    std::error_code error;
    for (fs::directory_iterator it(payload, error), end; !error && it != end; it.increment(error)) {
        if (it->path().extension() == ".app" && it->is_directory(error) && !it->is_symlink(error)) {
            candidates.push_back(it->path());
        }
    }
    std::sort(candidates.begin(), candidates.end());
    for (const auto& candidate : candidates) {
        if (isExecutableFile(candidate / kExecutable)) return candidate;
    }
    return std::nullopt;
}

void AmbervaleUpdater::createUpdatesDirectory() const {
    std::error_code error;
    fs::create_directories(places_.updatesDirectory, error);
    ::chmod(places_.updatesDirectory.c_str(), 0700);
}

boost::asio::awaitable<AmbervaleUpdater::StagedUpdate> AmbervaleUpdater::downloadAndStage(
    CloudAmbervaleRelease release, std::shared_ptr<IVeltoCloudClient> client) {
    // Without an installed bundle there is no key to trust and nothing to replace.
    const auto bundle = installedBundle(places_.executable);
    if (!bundle) throw UpdateError::bundleNotFound();
    // Awaitables are named: g++ 12 may destroy a co_await's temporaries twice.
    auto created = BlockingWork::run([this] { createUpdatesDirectory(); });
    co_await std::move(created);
    const fs::path zipPath = co_await client->downloadRelease(release, places_.updatesDirectory);
    std::string signature;
    try {
        signature = co_await client->downloadReleaseSignature(release);
    } catch (const std::exception& error) {
        throw UpdateError::verificationFailed(std::string("assinatura inválida (") + error.what() + ")");
    }
    auto staged = BlockingWork::run(
        [this, release, bundle = *bundle, zipPath, signature] { return stage(release, bundle, zipPath, signature); });
    co_return co_await std::move(staged);
}

AmbervaleUpdater::StagedUpdate AmbervaleUpdater::stage(const CloudAmbervaleRelease& release, const fs::path& bundle,
                                                       const fs::path& zipPath, const std::string& signature) const {
    AmbervaleReleaseSignature::verify(bundle / kPublicKey, zipPath, signature);
    // The install script checks the archive once more with this signature.
    AtomicFile::write(signaturePath(zipPath), signature, 0600);
    // Named from the parsed number, so the build text never reaches a path.
    const fs::path payload = places_.updatesDirectory / ("payload-" + std::to_string(release.buildNumber()));
    std::error_code ignored;
    fs::remove_all(payload, ignored);
    if (::mkdir(payload.c_str(), 0700) != 0) {
        throw UpdateError::installFailed("não foi possível criar " + payload.string());
    }
    AmbervaleUpdateArchive::extract(zipPath, payload);
    const auto app = findApp(payload);
    if (!app) throw UpdateError::bundleNotFound();
    return StagedUpdate{payload, *app, release.version, release.build, release.sha256,
                        places_.updatesDirectory / "VeltoMacAmbervale.backup.app", zipPath};
}

void AmbervaleUpdater::launchInstaller(const StagedUpdate& staged) {
    const auto bundle = installedBundle(places_.executable);
    if (!bundle) throw UpdateError::bundleNotFound();
    const fs::path script = places_.updatesDirectory / "install-update.sh";
    AtomicFile::write(script, AmbervaleInstallScript::text(), 0700);
    AmbervaleInstallScript::Parameters parameters;
    parameters.pid = places_.pid;
    parameters.startTime = AmbervaleInstallScript::processStartTime(places_.pid);
    parameters.installed = *bundle;
    parameters.staged = staged.app;
    parameters.backup = staged.backup;
    parameters.log = places_.updatesDirectory / "update.log";
    parameters.version = staged.version;
    parameters.build = staged.build;
    parameters.payloadDir = staged.payloadDir;
    parameters.zipPath = staged.zipPath;
    parameters.signaturePath = signaturePath(staged.zipPath);
    if (!places_.arguments.empty()) {
        parameters.arguments.assign(places_.arguments.begin() + 1, places_.arguments.end());
    }
    AmbervaleInstallScript::start(script, parameters);
}

void AmbervaleUpdater::log(const std::string& message) {
    createUpdatesDirectory();
    const std::string line = "[" + formatISO8601(std::chrono::system_clock::now()) + "] " + message + "\n";
    const fs::path path = places_.updatesDirectory / "update.log";
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

}  // namespace velto
