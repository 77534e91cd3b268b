#include "platform/LinuxSecretStore.hpp"

#include "platform/AppFolders.hpp"
#include "platform/FileSecretStore.hpp"
#include "platform/LibsecretSecretStore.hpp"
#include "platform/SessionBus.hpp"

namespace velto {
namespace {

constexpr const char* kSecretServiceName = "org.freedesktop.secrets";

// The Secret Service store when the session bus has one that opens; else
// nothing and the reason.
std::unique_ptr<ISecretStore> openSecretService(std::chrono::milliseconds timeout, std::string& problem) {
    // Probing on a private connection first keeps libsecret from ever
    // starting a bus of its own (autolaunch) when the session has none.
    auto bus = SessionBus::connect(std::nullopt, timeout, problem);
    if (!bus || !bus->offers(kSecretServiceName, timeout, problem)) return nullptr;
    try {
        return std::make_unique<LibsecretSecretStore>(timeout);
    } catch (const SecretStoreError& e) {
        problem = e.what();
        return nullptr;
    }
}

}  // namespace

LinuxSecretStore::LinuxSecretStore(LogSink log, LinuxSecretStoreOptions options) {
    std::string problem;
    backend_ = openSecretService(options.probeTimeout, problem);
    usesSecretService_ = backend_ != nullptr;
    if (usesSecretService_) {
        if (log) log("secrets are kept by the Secret Service of the session", "auth");
        return;
    }
    auto file = options.fallbackFile.value_or(AppFolders::applicationFolder() / "secrets.json");
    if (log) log("no Secret Service (" + problem + "); secrets are kept in " + file.string() + " (mode 0600)", "auth");
    backend_ = std::make_unique<FileSecretStore>(file, log);
}

LinuxSecretStore::~LinuxSecretStore() = default;

std::optional<std::string> LinuxSecretStore::read(const std::string& service, const std::string& account) const {
    return backend_->read(service, account);
}

void LinuxSecretStore::write(const std::string& service, const std::string& account, const std::string& secret) {
    backend_->write(service, account, secret);
}

void LinuxSecretStore::remove(const std::string& service, const std::string& account) {
    backend_->remove(service, account);
}

std::vector<std::string> LinuxSecretStore::accounts(const std::string& service) const {
    return backend_->accounts(service);
}

std::string LinuxSecretStore::description() const { return backend_->description(); }

std::optional<std::filesystem::path> LinuxSecretStore::keptInFile() const { return backend_->keptInFile(); }

}  // namespace velto
