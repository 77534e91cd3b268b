#include "MacAmbervaleKit/runtime/AmbervaleUpdater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "MacAmbervaleKit/core/AmbervaleCrashGuard.hpp"
#include "MacAmbervaleKit/core/BlockingWork.hpp"
#include "MacAmbervaleKit/runtime/AmbervaleInstallScript.hpp"
#include "MacAmbervaleKit/runtime/AmbervaleStagedTree.hpp"
#include "MacAmbervaleKit/runtime/AmbervaleUpdateArchive.hpp"
#include "platform/AppFolders.hpp"
#include "platform/AtomicFile.hpp"
#include "protocol/cloud/SHA256Digest.hpp"
#include "protocol/wire/AmbervaleBundleInfo.hpp"
#include "protocol/wire/JSONDate.hpp"
#include "protocol/wire/JSONText.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kInfoLimit = 64 * 1024;

// A descriptor closed when it goes out of scope.
class OpenFile {
public:
    explicit OpenFile(int fd) : fd_(fd) {}
    ~OpenFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Up to limit + 1 bytes from the descriptor's start; nothing on a read error.
std::optional<std::string> readAll(int fd, std::size_t limit) {
    std::string bytes;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(bytes.size()));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0 || bytes.size() > limit) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

std::optional<std::string> fileSHA256(int fd) {
    SHA256Digest digest;
    std::vector<char> buffer(1 << 20);
    off_t offset = 0;
    for (;;) {
        const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) return digest.finalHex();
        digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        offset += got;
    }
}

std::string named(const std::string& version, const std::string& build) { return version + " (" + build + ")"; }

// The staged bundle must say it is the manifest's release: a signed archive
// whose bundle is another build is refused.
void checkBundleInfo(const fs::path& app, const AmbervaleReleaseManifest& manifest) {
    const OpenFile file(::open((app / AmbervaleUpdater::kInfo).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat info {};
    std::optional<std::string> text;
    if (file.fd() >= 0 && ::fstat(file.fd(), &info) == 0 && S_ISREG(info.st_mode)) text = readAll(file.fd(), kInfoLimit);
    std::optional<std::string> version;
    std::optional<std::string> build;
    if (text && text->size() <= kInfoLimit) {
        try {
            const AmbervaleBundleInfo bundle{std::nullopt, parseJSON(*text)};
            version = bundle.text("CFBundleShortVersionString");
            build = bundle.text("CFBundleVersion");
        } catch (const std::exception&) {
        }
    }
    if (!version || !build) {
        throw IAmbervaleUpdater::UpdateError::verificationFailed(std::string("o pacote não diz sua versão (") +
                                                                 AmbervaleUpdater::kInfo + ")");
    }
    if (*version != manifest.version || *build != manifest.build) {
        throw IAmbervaleUpdater::UpdateError::verificationFailed("o pacote contém " + named(*version, *build) +
                                                                 ", não " + named(manifest.version, manifest.build));
    }
}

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
    places.runningBuild =
        CloudAmbervaleRelease::buildNumber(AmbervaleBundleInfo::main().text("CFBundleVersion").value_or("0"));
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
    // The small signed manifest first: a release that is not newer, or not
    // the one announced, is refused before its archive is fetched.
    std::string manifestText;
    std::string signature;
    try {
        manifestText = co_await client->downloadReleaseManifest(release);
    } catch (const std::exception& error) {
        throw UpdateError::verificationFailed(std::string("manifesto indisponível (") + error.what() + ")");
    }
    try {
        signature = co_await client->downloadReleaseSignature(release);
    } catch (const std::exception& error) {
        throw UpdateError::verificationFailed(std::string("assinatura inválida (") + error.what() + ")");
    }
    auto accepted = BlockingWork::run([this, release, bundle = *bundle, manifestText, signature] {
        return accept(release, bundle, manifestText, signature);
    });
    const AmbervaleReleaseManifest manifest = co_await std::move(accepted);
    const fs::path zipPath = co_await client->downloadRelease(release, places_.updatesDirectory);
    auto staged = BlockingWork::run([this, release, manifest, zipPath] { return stage(release, manifest, zipPath); });
    co_return co_await std::move(staged);
}

AmbervaleReleaseManifest AmbervaleUpdater::accept(const CloudAmbervaleRelease& release, const fs::path& bundle,
                                                  const std::string& manifestText, const std::string& signature) const {
    const auto manifest = AmbervaleReleaseManifest::verified(bundle / kPublicKey, manifestText, signature);
    // An older signed release, whatever the feed calls it, is a downgrade.
    if (manifest.buildNumber() <= places_.runningBuild) throw UpdateError::notNewer(manifest.version, manifest.build);
    if (manifest.version != release.version || manifest.build != release.build) {
        throw UpdateError::verificationFailed("o manifesto é de " + named(manifest.version, manifest.build) +
                                              ", o anúncio de " + named(release.version, release.build));
    }
    return manifest;
}

AmbervaleUpdater::StagedUpdate AmbervaleUpdater::stage(const CloudAmbervaleRelease& release,
                                                       const AmbervaleReleaseManifest& manifest,
                                                       const fs::path& zipPath) const {
    // Hashed and unpacked through one descriptor: what is unpacked is the
    // file whose hash the manifest names.
    const OpenFile archive(::open(zipPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (archive.fd() < 0) throw UpdateError::installFailed("o pacote não pôde ser aberto: " + zipPath.string());
    if (fileSHA256(archive.fd()) != manifest.sha256) {
        throw UpdateError::verificationFailed("o pacote baixado não é o do manifesto");
    }
    // Named from the parsed number, so the build text never reaches a path.
    const fs::path payload = places_.updatesDirectory / ("payload-" + std::to_string(manifest.buildNumber()));
    std::error_code ignored;
    fs::remove_all(payload, ignored);
    if (::mkdir(payload.c_str(), 0700) != 0) {
        throw UpdateError::installFailed("não foi possível criar " + payload.string());
    }
    try {
        AmbervaleUpdateArchive::extract(archive.fd(), payload);
        const auto app = findApp(payload);
        if (!app) throw UpdateError::bundleNotFound();
        AmbervaleStagedTree::checkLinks(*app);
        checkBundleInfo(*app, manifest);
        // Taken after every check: the install script copies this tree or nothing.
        const std::string digest = AmbervaleStagedTree::digest(*app);
        return StagedUpdate{payload, *app, manifest.version, manifest.build, release.sha256,
                            places_.updatesDirectory / "VeltoMacAmbervale.backup.app", zipPath, digest};
    } catch (...) {
        fs::remove_all(payload, ignored);
        throw;
    }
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
    parameters.treeDigest = staged.treeDigest;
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
