#include "platform/LinuxSecretStore.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/SessionBus.hpp"
#include "support/LogLines.hpp"
#include "support/TestSupport.hpp"
#include "PrivateKeyring.hpp"
#include "PrivateSessionBus.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSecretServiceMCP = "VeltoMacAmbervale.MCP";

// A socket that accepts connections (the kernel does, through the backlog)
// but never says a word: a bus that hangs.
class SilentSocket {
public:
    explicit SilentSocket(const fs::path& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = test::unixSocketAddress(path);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0)
            throw std::runtime_error("cannot listen at " + path.string() + ": " + std::strerror(errno));
    }
    ~SilentSocket() { ::close(fd_); }
    std::string address() const { return "unix:path=" + path_.string(); }

private:
    fs::path path_;
    int fd_;
};

void expectFileFallbackWorks(LinuxSecretStore& store, const fs::path& file) {
    EXPECT_FALSE(store.usesSecretService());
    EXPECT_EQ(store.description(), file.string());
    EXPECT_EQ(store.keptInFile(), file);
    store.write(kSecretServiceMCP, "s1|TOKEN", "value-1");
    EXPECT_EQ(store.read(kSecretServiceMCP, "s1|TOKEN"), "value-1");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(LinuxSecretStoreTests, WithoutABusAddressSecretsGoToTheOwnerOnlyFileAndTheLogSaysSo) {
    test::TempDir dir;
    test::ScopedEnvironment noBus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    test::LogLines log;
    LinuxSecretStore store(log.sink(), {dir / "secrets.json", 500ms});
    expectFileFallbackWorks(store, dir / "secrets.json");
    EXPECT_TRUE(log.contains("auth: no Secret Service (DBUS_SESSION_BUS_ADDRESS is not set)")) << log.lines.at(0);
    EXPECT_TRUE(log.contains((dir / "secrets.json").string()));
}

TEST(LinuxSecretStoreTests, ABusThatNeverAnswersFallsBackInsteadOfHanging) {
    test::SocketFolder dir;
    SilentSocket silent(dir / "silent");
    test::ScopedEnvironment bus("DBUS_SESSION_BUS_ADDRESS", silent.address());
    test::LogLines log;
    LinuxSecretStore store(log.sink(), {dir / "secrets.json", 300ms});
    expectFileFallbackWorks(store, dir / "secrets.json");
    EXPECT_TRUE(log.contains("did not answer within 300 ms")) << log.lines.at(0);
}

TEST(LinuxSecretStoreTests, ADeadBusSocketFallsBack) {
    test::TempDir dir;
    test::ScopedEnvironment bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "nobody-listens").string());
    test::LogLines log;
    LinuxSecretStore store(log.sink(), {dir / "secrets.json", 2s});
    expectFileFallbackWorks(store, dir / "secrets.json");
    EXPECT_TRUE(log.contains("cannot reach the session bus")) << log.lines.at(0);
}

TEST(LinuxSecretStoreTests, ABusWithoutSecretServiceFallsBack) {
    test::PrivateSessionBus privateBus;
    if (!privateBus.started()) GTEST_SKIP() << "dbus-daemon could not be started here";
    test::TempDir dir;
    test::ScopedEnvironment bus("DBUS_SESSION_BUS_ADDRESS", privateBus.address());
    test::LogLines log;
    LinuxSecretStore store(log.sink(), {dir / "secrets.json", 5s});
    expectFileFallbackWorks(store, dir / "secrets.json");
    EXPECT_TRUE(log.contains("nothing on the session bus provides org.freedesktop.secrets")) << log.lines.at(0);
}

// The Secret Service path, against a real keyring daemon started by our own
// bus on first use. Runs only where gnome-keyring is installed.
TEST(LinuxSecretStoreTests, WithASecretServiceSecretsGoThereAndNotToAFile) {
    const test::PrivateKeyring* keyring = test::PrivateKeyring::shared();
    if (!keyring) GTEST_SKIP() << "no gnome-keyring, or dbus-daemon could not be started here";
    test::ScopedEnvironment bus("DBUS_SESSION_BUS_ADDRESS", keyring->address());
    test::TempDir home;

    test::LogLines log;
    LinuxSecretStore store(log.sink(), {home / "secrets.json", 20s});
    ASSERT_TRUE(store.usesSecretService()) << (log.lines.empty() ? "" : log.lines[0]);
    EXPECT_EQ(store.description(), "Secret Service");
    EXPECT_EQ(store.keptInFile(), std::nullopt);

    store.write(kSecretServiceMCP, "s1|BASE_URL", " https://api.example ");
    store.write(kSecretServiceMCP, "s1|TOKEN", "first");
    store.write(kSecretServiceMCP, "s1|TOKEN", "second");
    store.write(kSecretServiceMCP, "s10|TOKEN", "other");
    store.write("another.service", "s1|TOKEN", "elsewhere");
    EXPECT_EQ(store.read(kSecretServiceMCP, "s1|BASE_URL"), " https://api.example ");
    EXPECT_EQ(store.read(kSecretServiceMCP, "s1|TOKEN"), "second");
    auto accounts = store.accounts(kSecretServiceMCP);
    std::sort(accounts.begin(), accounts.end());
    EXPECT_EQ(accounts, (std::vector<std::string>{"s10|TOKEN", "s1|BASE_URL", "s1|TOKEN"}));
    store.remove(kSecretServiceMCP, "s1|TOKEN");
    store.remove(kSecretServiceMCP, "never-there");
    EXPECT_FALSE(store.read(kSecretServiceMCP, "s1|TOKEN"));
    EXPECT_EQ(store.read("another.service", "s1|TOKEN"), "elsewhere");
    EXPECT_THROW(store.write(kSecretServiceMCP, "bad", "\xff"), SecretStoreError);
    EXPECT_FALSE(fs::exists(home / "secrets.json"));
}

TEST(SessionBusTests, FindsRunningServicesAndReportsMissingOnes) {
    test::PrivateSessionBus privateBus;
    if (!privateBus.started()) GTEST_SKIP() << "dbus-daemon could not be started here";
    std::string problem;
    auto bus = SessionBus::connect(privateBus.address(), 5s, problem);
    ASSERT_TRUE(bus) << problem;
    EXPECT_TRUE(bus->offers("org.freedesktop.DBus", 5s, problem)) << problem;
    EXPECT_FALSE(bus->offers("org.example.Nobody", 5s, problem));
    EXPECT_EQ(problem, "nothing on the session bus provides org.example.Nobody");
}

}  // namespace
}  // namespace velto
