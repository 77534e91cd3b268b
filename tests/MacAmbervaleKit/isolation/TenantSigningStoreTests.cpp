#include "MacAmbervaleKit/isolation/TenantSigningStore.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/isolation/TeammateLaunch.hpp"
#include "support/FakeSecretStore.hpp"
#include "platform/ProcessRunner.hpp"
#include "platform/TeammateSandbox.hpp"
#include "support/ReadOnlyFolder.hpp"
#include "support/TestSupport.hpp"
#include "tests/support/FakeTeamIsolation.hpp"
#include "tests/support/SandboxAvailability.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;

const std::string kTenant = "5f2a9c1e-0b7d-4e61-9a3f-2c8d7e6b1a40";
const std::string kBundlePassword = "bundle pass: 7Qx!";

ProcessResult sh(const std::string& script, std::optional<std::map<std::string, std::string>> env = std::nullopt) {
    ProcessRequest request;
    request.argv = {"/bin/bash", "-c", script};
    request.environment = std::move(env);
    request.timeout = std::chrono::seconds(60);
    return ProcessRunner::shared().run(request);
}

void writeScript(const fs::path& file, const std::string& text) {
    std::ofstream(file) << text;
    fs::permissions(file, fs::perms::owner_all);
}

unsigned mode(const fs::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

bool hasNSSTools() { return fs::exists("/usr/bin/certutil") && fs::exists("/usr/bin/pk12util"); }

// A one-way signal between test threads; every wait has a guard bound, so
// a missing signal fails the test instead of hanging it.
class SigningGate {
public:
    void open() {
        {
            std::lock_guard guard(lock_);
            open_ = true;
        }
        opened_.notify_all();
    }
    bool waitOpen() {
        std::unique_lock guard(lock_);
        return opened_.wait_for(guard, std::chrono::seconds(60), [&] { return open_; });
    }

private:
    std::mutex lock_;
    std::condition_variable opened_;
    bool open_ = false;
};

// The real runner, with a hook after each run and the most runs it had
// under way at once.
class ObservedSigningRunner final : public IProcessRunner {
public:
    ProcessResult run(const ProcessRequest& request) override {
        {
            std::lock_guard guard(lock_);
            mostAtOnce_ = std::max(mostAtOnce_, ++running_);
        }
        ProcessResult result;
        try {
            result = ProcessRunner::shared().run(request);
        } catch (...) {
            std::lock_guard guard(lock_);
            --running_;
            throw;
        }
        {
            std::lock_guard guard(lock_);
            --running_;
        }
        if (afterRun) afterRun(request);
        return result;
    }
    int mostAtOnce() {
        std::lock_guard guard(lock_);
        return mostAtOnce_;
    }

    std::function<void(const ProcessRequest&)> afterRun;

private:
    std::mutex lock_;
    int running_ = 0;
    int mostAtOnce_ = 0;
};

// A FIFO in place of the keychain's certificate database, as a member can
// plant from its own shell: every certutil run on the keychain then waits
// for a writer that never comes.
void plantFIFO(const fs::path& keychain) {
    struct stat keys {};
    ASSERT_EQ(::stat((keychain / "key4.db").c_str(), &keys), 0);
    fs::remove(keychain / "cert9.db");
    const fs::path fifo = keychain / "cert9.db";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::chown(fifo.c_str(), keys.st_uid, keys.st_gid), 0);
}

// The processes whose command line holds `text`: a sandbox's relay, bwrap
// and init name the teammate's folder, the keychain tool and certutil its
// keychain. Zombies have no command line.
std::vector<pid_t> processesNaming(const std::string& text) {
    std::vector<pid_t> found;
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string commandLine = test::readFile(it->path() / "cmdline");
        std::replace(commandLine.begin(), commandLine.end(), '\0', ' ');
        const pid_t pid = std::stoi(name);
        if (pid != ::getpid() && commandLine.find(text) != std::string::npos) found.push_back(pid);
    }
    return found;
}

// Waits, on the processes' own pidfds, until none names `text`; false when
// some still do after a minute.
bool noProcessNamesSoon(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (auto left = processesNaming(text); !left.empty(); left = processesNaming(text)) {
        for (const pid_t pid : left) {
            const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
            if (ended < 0) continue;
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                   std::chrono::steady_clock::now());
            pollfd watched{ended, POLLIN, 0};
            ::poll(&watched, 1, static_cast<int>(std::max<long long>(0, wait.count())));
            ::close(ended);
        }
        if (std::chrono::steady_clock::now() >= deadline) return processesNaming(text).empty();
    }
    return true;
}

class TenantSigningStoreTests : public ::testing::Test {
protected:
    TenantSigningStoreTests()
        : tools{fs::path(VELTO_BINARY_DIR) / "app" / "velto-security", dir.path() / "tools"},
          store(isolation(), secrets, tools, ProcessRunner::shared()) {
        fs::create_directories(tools.toolFolder);
    }

    // The sandbox stands in as a recorder: every run of the tool is handed
    // to it first, and started as it answers (here: as it was), or refused
    // with its cause.
    TenantSigningStore::Isolation isolation() {
        return {[this] { return armed; },
                [this](const std::string& tenant) {
                    const fs::path root = dir.path() / "Tenants" / tenant;
                    fs::create_directories(root);
                    return root;
                },
                [this](const std::string& tenant, ProcessRequest request) {
                    {
                        std::lock_guard guard(confinedLock);
                        confined.push_back({tenant, request.argv});
                    }
                    if (sandboxRefusal) throw TeammateSandboxError(*sandboxRefusal);
                    if (beforeTool) beforeTool(request.argv);
                    if (beforeTenantTool) beforeTenantTool(tenant, request.argv);
                    return request;
                },
                [this] { return account; }};
    }

    fs::path tenantRoot() const { return dir.path() / "Tenants" / kTenant; }

    // A code-signing certificate and key in a PKCS#12 bundle, made by openssl.
    std::vector<std::uint8_t> makeBundle(const std::string& commonName, const std::string& usage = "codeSigning") {
        const fs::path folder = dir.path() / "bundle";
        fs::create_directories(folder);
        const auto made = sh("cd '" + folder.string() +
                             "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem -days 30 "
                             "-subj '/CN=" + commonName + "' -addext extendedKeyUsage=" + usage +
                             " 2>/dev/null && openssl pkcs12 -export -in c.pem -inkey k.pem -out b.p12 "
                             "-passout env:P12PW",
                             std::map<std::string, std::string>{{"P12PW", kBundlePassword},
                                                                {"PATH", "/usr/bin:/bin"}});
        if (!made.succeeded()) throw std::runtime_error(made.standardError);
        const std::string bytes = test::readFile(folder / "b.p12");
        return {bytes.begin(), bytes.end()};
    }

    std::string opensslFingerprint() {
        const auto printed = sh("openssl x509 -in '" + (dir.path() / "bundle/c.pem").string() +
                                "' -noout -fingerprint -sha1 | cut -d= -f2 | tr -d ':\\n'");
        return printed.standardOutput;
    }

    std::vector<std::string> temporaryBundles() const {
        std::vector<std::string> left;
        for (const auto& entry : fs::recursive_directory_iterator(tenantRoot())) {
            if (entry.path().filename().string().starts_with("velto-")) left.push_back(entry.path().string());
        }
        return left;
    }

    test::TempDir dir;
    FakeSecretStore secrets;
    bool armed = true;
    // Guards `confined` where tools run on several threads at once.
    std::mutex confinedLock;
    std::vector<std::pair<std::string, std::vector<std::string>>> confined;
    std::optional<std::string> sandboxRefusal;
    // Called with each tool run's arguments just before it starts.
    std::function<void(const std::vector<std::string>&)> beforeTool;
    // The same with whose run it is, on the thread of the run.
    std::function<void(const std::string&, const std::vector<std::string>&)> beforeTenantTool;
    // The account teammates' processes run as on a root host; none here
    // unless a test sets one.
    std::optional<TeammateAccount> account;
    TenantSigningStore::Tools tools;
    TenantSigningStore store;
};

TEST_F(TenantSigningStoreTests, WithIsolationOffEveryChangeIsRefusedAndNothingIsTouched) {
    armed = false;
    const std::vector<std::function<void()>> changes{
        [&] { store.importP12(kTenant, {1, 2, 3}, ""); },
        [&] { store.importProfile(kTenant, {1}); },
        [&] { store.importASCKey(kTenant, "-----BEGIN PRIVATE KEY-----", "K", "I"); },
        [&] { store.remove(kTenant, "all"); },
    };
    for (const auto& change : changes) {
        try {
            change();
            ADD_FAILURE() << "a change went through with isolation off";
        } catch (const Error& error) {
            EXPECT_EQ(error.domain(), "TenantSigning");
            EXPECT_EQ(error.code(), 1);
            EXPECT_STREQ(error.what(), "Private workspaces must be on to add a signing certificate");
        }
    }
    EXPECT_EQ(store.status(kTenant), AmbervaleSigningStatus{});
    std::map<std::string, std::string> environment{{"PATH", "/bin"}, {"HOME", "/h"}};
    const auto before = environment;
    store.signingEnvironment(kTenant, environment);
    EXPECT_EQ(environment, before);
    EXPECT_FALSE(fs::exists(tenantRoot()));
}

TEST_F(TenantSigningStoreTests, AnImportedBundleIsListedWithItsFingerprintAndCommonName) {
    if (!hasNSSTools()) GTEST_SKIP() << "needs libnss3-tools";
    store.importP12(kTenant, makeBundle("Dev Tenant One"), kBundlePassword);

    const auto status = store.status(kTenant);
    ASSERT_EQ(status.identities.size(), 1u);
    EXPECT_TRUE(status.isolationArmed);
    EXPECT_TRUE(status.hasCertificate);
    EXPECT_EQ(status.identities[0].name, "Dev Tenant One");
    EXPECT_EQ(status.identities[0].sha1, opensslFingerprint());

    const fs::path keychain = tenantRoot() / "Signing" / "signing.keychain-db";
    const auto password = secrets.read(TenantSigningStore::keychainService, kTenant);
    ASSERT_TRUE(password);
    EXPECT_EQ(password->size(), 32u);
    EXPECT_NE(sh("certutil -L -d sql:'" + keychain.string() + "'").standardOutput.find("Dev Tenant One"),
              std::string::npos);
    const std::string listKeys = "certutil -K -d sql:'" + keychain.string() + "' -f /dev/stdin <<<";
    EXPECT_TRUE(sh(listKeys + "'" + *password + "'").succeeded());
    EXPECT_FALSE(sh(listKeys + "wrong-password").succeeded());

    EXPECT_EQ(mode(tenantRoot() / "Signing"), 0700u);
    for (const char* name : {"xcodebuild", "codesign", "xcrun", "notarytool"}) {
        EXPECT_EQ(mode(tenantRoot() / "bin" / name), 0755u) << name;
    }
    EXPECT_TRUE(temporaryBundles().empty());
}

TEST_F(TenantSigningStoreTests, ACertificateWithoutCodeSigningUsageIsNoIdentity) {
    if (!hasNSSTools()) GTEST_SKIP() << "needs libnss3-tools";
    store.importP12(kTenant, makeBundle("Server Only", "serverAuth"), kBundlePassword);
    EXPECT_TRUE(store.status(kTenant).identities.empty());
}

TEST_F(TenantSigningStoreTests, AWrongBundlePasswordFailsWithTheToolsMessageAndLeavesNoTemporaryFile) {
    if (!hasNSSTools()) GTEST_SKIP() << "needs libnss3-tools";
    try {
        store.importP12(kTenant, makeBundle("Dev Tenant One"), "not the password");
        FAIL() << "the import succeeded";
    } catch (const Error& error) {
        EXPECT_EQ(error.domain(), "TenantSigning");
        EXPECT_NE(std::string(error.what()).find("pk12util: PKCS12 decode not verified: SEC_ERROR_BAD_PASSWORD"),
                  std::string::npos)
            << error.what();
    }
    EXPECT_TRUE(temporaryBundles().empty());
    EXPECT_TRUE(fs::exists(tenantRoot() / "Signing" / "signing.keychain-db" / "key4.db"));
}

TEST_F(TenantSigningStoreTests, NoPasswordEverReachesACommandLine) {
    if (!hasNSSTools()) GTEST_SKIP() << "needs libnss3-tools";
    // Shims in front of velto-security, certutil and pk12util record every
    // argument list, then hand over to the real tool.
    const fs::path shims = dir.path() / "shims";
    const fs::path record = dir.path() / "argv.log";
    fs::create_directories(shims);
    const auto shim = [&](const std::string& name, const std::string& real) {
        writeScript(shims / name, "#!/bin/bash\nprintf '%s\\n' \"" + name + " $*\" >> '" + record.string() +
                                      "'\nexec '" + real + "' \"$@\"\n");
    };
    shim("velto-security", tools.securityTool.string());
    shim("certutil", "/usr/bin/certutil");
    shim("pk12util", "/usr/bin/pk12util");
    const std::string oldPath = getenv("PATH");
    setenv("PATH", (shims.string() + ":" + oldPath).c_str(), 1);
    TenantSigningStore shimmed(isolation(), secrets, {shims / "velto-security", tools.toolFolder},
                               ProcessRunner::shared());
    shimmed.importP12(kTenant, makeBundle("Dev Tenant One"), kBundlePassword);
    const auto status = shimmed.status(kTenant);
    setenv("PATH", oldPath.c_str(), 1);

    EXPECT_EQ(status.identities.size(), 1u);
    const std::string recorded = test::readFile(record);
    const auto password = secrets.read(TenantSigningStore::keychainService, kTenant).value();
    for (const char* tool : {"velto-security import", "velto-security unlock-keychain", "certutil -N", "pk12util -i"}) {
        EXPECT_NE(recorded.find(tool), std::string::npos) << tool << " was not called:\n" << recorded;
    }
    EXPECT_EQ(recorded.find(password), std::string::npos) << recorded;
    EXPECT_EQ(recorded.find(kBundlePassword), std::string::npos) << recorded;
}

TEST_F(TenantSigningStoreTests, EveryRunOfTheKeychainToolIsTheTeammatesAndGoesThroughItsSandbox) {
    if (!hasNSSTools()) GTEST_SKIP() << "needs libnss3-tools";
    store.importP12(kTenant, makeBundle("Dev Tenant One"), kBundlePassword);
    ASSERT_EQ(store.status(kTenant).identities.size(), 1u);
    std::map<std::string, std::string> environment{{"PATH", "/usr/bin:/bin"}};
    store.signingEnvironment(kTenant, environment);

    std::vector<std::string> subcommands;
    for (const auto& [tenant, argv] : confined) {
        EXPECT_EQ(tenant, kTenant);
        ASSERT_GE(argv.size(), 2u);
        EXPECT_EQ(argv[0], tools.securityTool.string());
        subcommands.push_back(argv[1]);
    }
    for (const char* subcommand :
         {"create-keychain", "set-keychain-settings", "unlock-keychain", "import", "find-identity"}) {
        EXPECT_NE(std::find(subcommands.begin(), subcommands.end(), subcommand), subcommands.end()) << subcommand;
    }
    // The bundle the tool read was the Signing folder's, and is gone.
    EXPECT_TRUE(temporaryBundles().empty());
}

TEST_F(TenantSigningStoreTests, ASandboxThatCannotBeMadeFailsTheOperationWithItsCauseAndRunsNothing) {
    if (!hasNSSTools()) GTEST_SKIP() << "needs libnss3-tools";
    store.importP12(kTenant, makeBundle("Dev Tenant One"), kBundlePassword);
    const std::string cause = "teammate sandbox unavailable: bubblewrap (bwrap) is not installed or not in PATH";
    sandboxRefusal = cause;
    const std::vector<std::pair<std::string, std::function<void()>>> operations{
        {"importP12", [&] { store.importP12(kTenant, makeBundle("Dev Tenant Two"), kBundlePassword); }},
        {"status", [&] { store.status(kTenant); }},
    };
    for (const auto& [name, operation] : operations) {
        try {
            operation();
            ADD_FAILURE() << name << " went through without a sandbox";
        } catch (const TeammateSandboxError& error) {
            EXPECT_EQ(error.message(), cause) << name;
        }
    }
    EXPECT_TRUE(temporaryBundles().empty());
    // Never failing, the environment only says there is no identity to use.
    std::map<std::string, std::string> environment{{"PATH", "/usr/bin:/bin"}};
    store.signingEnvironment(kTenant, environment);
    EXPECT_EQ(environment["VELTO_SIGNING_HAS_IDENTITY"], "0");
    // What needs no tool still works.
    store.importASCKey(kTenant, "-----BEGIN PRIVATE KEY-----", "K", "I");
    store.remove(kTenant, "p12");
    EXPECT_TRUE(store.status(kTenant).hasAscKey);
}

// The teammate writes in its tree from its sandbox: links it plants there
// towards the owner's files (or, on a root host, the system's) are refused
// or replaced, never read, written or emptied through.
TEST_F(TenantSigningStoreTests, LinksTheTeammatePlantedAreNeitherReadNorWrittenNorEmptiedThrough) {
    const fs::path outside = dir.path() / "owner";
    fs::create_directories(outside / "folder");
    std::ofstream(outside / "secret") << "owner's secret";
    std::ofstream(outside / "folder" / "kept") << "kept";
    store.status(kTenant);
    const fs::path asc = tenantRoot() / "Signing/asc";
    const std::string uuid = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d";
    const fs::path profiles = tenantRoot() / "Library/MobileDevice/Provisioning Profiles";
    std::ofstream(asc / "AuthKey_X.p8") << "-----BEGIN PRIVATE KEY-----\n";
    fs::create_symlink(outside / "secret", asc / "key_id");
    fs::create_symlink(outside / "secret", asc / "issuer_id");
    fs::create_symlink(outside / "secret", profiles / (uuid + ".mobileprovision"));
    fs::create_directories(tenantRoot() / "Signing/signing.keychain-db");
    fs::create_symlink(outside / "folder", tenantRoot() / "Signing/signing.keychain-db/link");

    const auto status = store.status(kTenant);
    EXPECT_FALSE(status.hasAscKey);
    EXPECT_NE(status.ascKeyId, std::optional<std::string>("owner's secret"));
    std::map<std::string, std::string> environment{{"PATH", "/usr/bin:/bin"}};
    store.signingEnvironment(kTenant, environment);
    for (const auto& [name, value] : environment) {
        EXPECT_EQ(value.find("owner's secret"), std::string::npos) << name;
    }
    const std::string profile = "<plist>" + uuid + "</plist>";
    const std::vector<std::uint8_t> bytes(profile.begin(), profile.end());
    store.importProfile(kTenant, bytes);
    EXPECT_FALSE(fs::is_symlink(profiles / (uuid + ".mobileprovision")));
    EXPECT_EQ(test::readFile(profiles / (uuid + ".mobileprovision")), profile);
    store.remove(kTenant, "all");
    EXPECT_FALSE(fs::exists(tenantRoot() / "Signing/signing.keychain-db"));

    // A folder of the store's swapped for a link is refused, not followed.
    for (const char* folder : {"bin", "Library/MobileDevice"}) {
        fs::remove_all(tenantRoot() / folder);
        fs::create_symlink(outside / "folder", tenantRoot() / folder);
        EXPECT_THROW(store.importProfile(kTenant, bytes), Error) << folder;
        EXPECT_THROW(store.importASCKey(kTenant, "-----BEGIN PRIVATE KEY-----", "K", "I"), Error) << folder;
        fs::remove(tenantRoot() / folder);
    }
    EXPECT_EQ(test::readFile(outside / "secret"), "owner's secret");
    EXPECT_EQ(test::readFile(outside / "folder" / "kept"), "kept");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside / "folder"), fs::directory_iterator()), 1);
}

TEST_F(TenantSigningStoreTests, TheKeyFileIsPrivateAndNamedAfterTheKeyID) {
    const std::string pem = "\n -----BEGIN PRIVATE KEY-----\nMIGT\n-----END PRIVATE KEY-----  \n";
    store.importASCKey(kTenant, pem, " AB 12/3 ", "\tissuer-9\n");
    const fs::path asc = tenantRoot() / "Signing" / "asc";
    EXPECT_EQ(test::readFile(asc / "AuthKey_AB-12-3.p8"), "-----BEGIN PRIVATE KEY-----\nMIGT\n-----END PRIVATE KEY-----\n");
    // Private to the host and the folder's group (the teammate account's
    // where Signing is lent), inside a Signing folder no one else may open.
    EXPECT_EQ(mode(asc / "AuthKey_AB-12-3.p8"), 0640u);
    EXPECT_EQ(mode(tenantRoot() / "Signing"), 0700u);
    EXPECT_EQ(test::readFile(asc / "key_id"), "AB 12/3");
    EXPECT_EQ(test::readFile(asc / "issuer_id"), "issuer-9");
    const auto status = store.status(kTenant);
    EXPECT_TRUE(status.hasAscKey);
    EXPECT_EQ(status.ascKeyId, "AB 12/3");

    // An emptied key id hides the key.
    std::ofstream(asc / "key_id", std::ios::trunc).close();
    EXPECT_FALSE(store.status(kTenant).hasAscKey);
    EXPECT_FALSE(store.status(kTenant).ascKeyId);
}

TEST_F(TenantSigningStoreTests, AnIncompleteKeyIsRefused) {
    struct Case {
        std::string pem, keyID, issuer;
    };
    const std::vector<Case> cases{
        {"-----BEGIN ENCRYPTED PRIVATE KEY-----", "K", "I"},
        {"-----BEGIN RSA PRIVATE KEY-----", "K", "I"},
        {"-----BEGIN PRIVATE KEY-----", " ", "I"},
        {"-----BEGIN PRIVATE KEY-----", "K", "\n"},
    };
    for (const auto& c : cases) {
        try {
            store.importASCKey(kTenant, c.pem, c.keyID, c.issuer);
            ADD_FAILURE() << "accepted " << c.pem << "|" << c.keyID << "|" << c.issuer;
        } catch (const Error& error) {
            EXPECT_STREQ(error.what(), "ASC API key needs .p8, Key ID, and Issuer ID");
        }
    }
}

TEST_F(TenantSigningStoreTests, ProfilesAreStoredTwiceUnderTheirUUID) {
    const std::string text = "<plist>x 0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d y 11111111-2222-3333-4444-555555555555";
    const std::vector<std::uint8_t> profile(text.begin(), text.end());
    store.importProfile(kTenant, profile);
    store.importProfile(kTenant, profile);
    const std::string name = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d.mobileprovision";
    EXPECT_EQ(test::readFile(tenantRoot() / "Signing/Profiles" / name), text);
    EXPECT_EQ(test::readFile(tenantRoot() / "Library/MobileDevice/Provisioning Profiles" / name), text);
    EXPECT_EQ(store.status(kTenant).profileCount, 1);

    store.remove(kTenant, "all");
    EXPECT_EQ(store.status(kTenant).profileCount, 0);
    EXPECT_FALSE(fs::exists(tenantRoot() / "Library/MobileDevice/Provisioning Profiles" / name));
}

TEST_F(TenantSigningStoreTests, RemoveKnowsThreeKindsExactly) {
    store.importASCKey(kTenant, "-----BEGIN PRIVATE KEY-----", "K", "I");
    for (const char* kind : {"P12", "", "profiles"}) {
        try {
            store.remove(kTenant, kind);
            ADD_FAILURE() << kind;
        } catch (const Error& error) {
            EXPECT_STREQ(error.what(), "remove kind must be p12, asc, or all");
        }
    }
    EXPECT_TRUE(store.status(kTenant).hasAscKey);
    store.remove(kTenant, "asc");
    store.remove(kTenant, "asc");
    EXPECT_FALSE(store.status(kTenant).hasAscKey);
    EXPECT_FALSE(fs::exists(tenantRoot() / "Signing/asc/key_id"));
}

// An entry that cannot be removed (here a folder with something in it where
// a file was: unlink refuses it, root or not) fails the removal with its
// name, never its content; everything else of the kind is removed. A key
// folder may hold a second key file (an earlier host swallowed failed
// removals): every one goes, as the tools take whichever they find first.
TEST_F(TenantSigningStoreTests, ARemovalThatFailsNamesWhatStayedAndRemovesTheRest) {
    const std::string profileName = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d.mobileprovision";
    const fs::path keyFile = "Signing/asc/AuthKey_K.p8";
    const fs::path otherKeyFile = "Signing/asc/AuthKey_OLD.p8";
    const fs::path keyID = "Signing/asc/key_id";
    const fs::path issuer = "Signing/asc/issuer_id";
    const fs::path keychain = "Signing/signing.keychain-db";
    const fs::path profile = fs::path("Signing/Profiles") / profileName;
    const fs::path deviceProfile = fs::path("Library/MobileDevice/Provisioning Profiles") / profileName;
    struct Case {
        std::string kind;
        std::optional<fs::path> blocked;
        bool passwordStays;
        // Empty: the removal succeeds.
        std::string stayed;
        std::vector<fs::path> gone;
        bool twoKeys = false;
    };
    const std::vector<Case> cases{
        {"asc", keyFile, false, "AuthKey_K.p8", {keyID, issuer}},
        {"asc", keyID, false, "key_id", {keyFile, issuer}},
        {"p12", std::nullopt, true, "the keychain password", {keychain}},
        {"all", keyFile, false, "AuthKey_K.p8", {keychain, keyID, issuer, profile, deviceProfile}},
        {"all", profile, true, profileName, {keychain, keyFile, keyID, issuer, deviceProfile}},
        {"asc", std::nullopt, false, "", {keyFile, otherKeyFile, keyID, issuer}, true},
        {"asc", keyFile, false, "AuthKey_K.p8", {otherKeyFile, keyID, issuer}, true},
        {"asc", otherKeyFile, false, "AuthKey_OLD.p8", {keyFile, keyID, issuer}, true},
        {"all", otherKeyFile, false, "AuthKey_OLD.p8", {keychain, keyFile, keyID, issuer, profile, deviceProfile}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind + " with " + c.stayed + " held" + (c.twoKeys ? ", two key files" : ""));
        store.importASCKey(kTenant, "-----BEGIN PRIVATE KEY-----\nMIGTsecret\n-----END PRIVATE KEY-----", "K", "I");
        if (c.twoKeys) std::ofstream(tenantRoot() / otherKeyFile) << "-----BEGIN PRIVATE KEY-----\nMIGTolder\n";
        const std::string text = "<plist>0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d";
        store.importProfile(kTenant, std::vector<std::uint8_t>(text.begin(), text.end()));
        std::ofstream(tenantRoot() / keychain) << "keychain";
        secrets.write(TenantSigningStore::keychainService, kTenant, "keychain password");
        if (c.blocked) {
            fs::remove(tenantRoot() / *c.blocked);
            fs::create_directories(tenantRoot() / *c.blocked / "held");
        }
        secrets.setFailsRemovals(c.passwordStays);
        try {
            store.remove(kTenant, c.kind);
            if (!c.stayed.empty()) ADD_FAILURE() << "the removal answered success";
        } catch (const Error& error) {
            EXPECT_FALSE(c.stayed.empty()) << "the removal failed: " << error.what();
            EXPECT_EQ(error.domain(), "TenantSigning");
            EXPECT_NE(std::string(error.what()).find(c.stayed), std::string::npos) << error.what();
            EXPECT_EQ(std::string(error.what()).find("MIGT"), std::string::npos) << error.what();
        }
        if (c.blocked) {
            EXPECT_TRUE(fs::exists(tenantRoot() / *c.blocked));
        }
        for (const auto& path : c.gone) EXPECT_FALSE(fs::exists(tenantRoot() / path)) << path;
        // The key's removal leaves the keychain and its password alone.
        EXPECT_EQ(secrets.read(TenantSigningStore::keychainService, kTenant).has_value(),
                  c.passwordStays || c.kind == "asc");
        secrets.setFailsRemovals(false);
        if (c.blocked) fs::remove_all(tenantRoot() / *c.blocked);
        store.remove(kTenant, "all");
    }
}

// A new key whose predecessor cannot be removed is refused with the old
// file's name: the old one could be the key the tools find next.
TEST_F(TenantSigningStoreTests, AKeyWhoseOldKeyStaysIsRefusedByTheOldKeysName) {
    store.importASCKey(kTenant, "-----BEGIN PRIVATE KEY-----", "OLD", "I");
    const fs::path old = tenantRoot() / "Signing/asc/AuthKey_OLD.p8";
    fs::remove(old);
    fs::create_directories(old / "held");
    try {
        store.importASCKey(kTenant, "-----BEGIN PRIVATE KEY-----", "NEW", "I");
        ADD_FAILURE() << "the import answered success";
    } catch (const Error& error) {
        EXPECT_NE(std::string(error.what()).find("AuthKey_OLD.p8"), std::string::npos) << error.what();
    }
    EXPECT_FALSE(fs::exists(tenantRoot() / "Signing/asc/AuthKey_NEW.p8"));
}

// Every key file left beside a new key goes: the teammate's tools take the
// first one they find, which must be the new one.
TEST_F(TenantSigningStoreTests, ANewKeyReplacesEveryOldKeyFile) {
    store.importASCKey(kTenant, "-----BEGIN PRIVATE KEY-----", "OLD", "I");
    const fs::path asc = tenantRoot() / "Signing/asc";
    std::ofstream(asc / "AuthKey_OLDER.p8") << "-----BEGIN PRIVATE KEY-----\n";
    store.importASCKey(kTenant, "-----BEGIN PRIVATE KEY-----", "NEW", "I");
    std::vector<std::string> keys;
    for (const auto& entry : fs::directory_iterator(asc)) {
        if (entry.path().filename().string().starts_with("AuthKey_")) keys.push_back(entry.path().filename());
    }
    EXPECT_EQ(keys, std::vector<std::string>{"AuthKey_NEW.p8"});
    TenantSigningStore::Environment environment{{"PATH", "/usr/bin:/bin"}};
    store.signingEnvironment(kTenant, environment);
    EXPECT_EQ(environment["VELTO_ASC_KEY"], (asc / "AuthKey_NEW.p8").string());
}

// A keychain that cannot be removed (its folder read-only, for root too)
// stays locked by its password, so the password stays with it and a later
// import still unlocks it.
TEST_F(TenantSigningStoreTests, AKeychainThatStaysKeepsItsPasswordForTheNextImport) {
    if (!hasNSSTools()) GTEST_SKIP() << "needs libnss3-tools";
    store.importP12(kTenant, makeBundle("Dev Tenant One"), kBundlePassword);
    const auto password = secrets.read(TenantSigningStore::keychainService, kTenant);
    ASSERT_TRUE(password);
    const fs::path keychain = tenantRoot() / "Signing/signing.keychain-db";
    for (const char* kind : {"p12", "all"}) {
        SCOPED_TRACE(kind);
        const std::string why = test::whileReadOnly(keychain, [&](int) {
            try {
                store.remove(kTenant, kind);
                ADD_FAILURE() << "the removal answered success";
            } catch (const Error& error) {
                EXPECT_NE(std::string(error.what()).find("signing.keychain-db"), std::string::npos) << error.what();
            }
        });
        if (!why.empty()) GTEST_SKIP() << why;
        EXPECT_TRUE(fs::exists(keychain / "key4.db"));
        EXPECT_EQ(secrets.read(TenantSigningStore::keychainService, kTenant), password);
    }
    store.importP12(kTenant, makeBundle("Dev Tenant Two"), kBundlePassword);
    std::set<std::string> names;
    for (const auto& identity : store.status(kTenant).identities) names.insert(identity.name);
    EXPECT_EQ(names, (std::set<std::string>{"Dev Tenant One", "Dev Tenant Two"}));
}

// An import whose temporary bundle cannot be removed afterwards (here a
// folder put in its place once the tool imported it) has done its work: it
// answers success, and the log names the file left, never its content.
TEST_F(TenantSigningStoreTests, AnImportThatLeavesItsBundleSucceedsAndLogsItsName) {
    if (!hasNSSTools()) GTEST_SKIP() << "needs libnss3-tools";
    AmbervaleFileLogger::setLogsFolderForTesting(dir.path() / "logs");
    std::string held;
    beforeTool = [&](const std::vector<std::string>& argv) {
        if (argv.size() < 2 || argv[1] != "set-key-partition-list") return;
        for (const auto& entry : fs::directory_iterator(tenantRoot() / "Signing")) {
            if (!entry.path().filename().string().starts_with("velto-")) continue;
            held = entry.path().filename();
            fs::remove(entry.path());
            fs::create_directories(entry.path() / "held");
        }
    };
    EXPECT_NO_THROW(store.importP12(kTenant, makeBundle("Dev Tenant One"), kBundlePassword));
    ASSERT_FALSE(held.empty()) << "the import made no bundle";
    EXPECT_TRUE(fs::is_directory(tenantRoot() / "Signing" / held));
    EXPECT_EQ(store.status(kTenant).identities.size(), 1u);

    AmbervaleFileLogger::logLineSync("after the import", "test");
    const auto lines = test::splitLines(test::readFile(AmbervaleFileLogger::logFileURL()));
    const auto named = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find("[signing]") != std::string::npos && line.find(held) != std::string::npos;
    });
    EXPECT_NE(named, lines.end()) << test::readFile(AmbervaleFileLogger::logFileURL());
}

// A program start asks the keychain tool nothing the last import or
// removal already told: only the first start after the store is made (the
// host started) lists the identities, once.
TEST_F(TenantSigningStoreTests, ProgramStartsRunTheKeychainToolAtMostOnce) {
    if (!hasNSSTools()) GTEST_SKIP() << "needs libnss3-tools";
    std::unique_ptr<TenantSigningStore> restarted;
    struct Step {
        std::string what;
        std::function<TenantSigningStore&()> before;
        std::vector<std::string> runs;
        std::string hasIdentity;
    };
    const std::vector<Step> steps{
        {"an import", [&]() -> TenantSigningStore& {
             store.importP12(kTenant, makeBundle("Dev Tenant One"), kBundlePassword);
             return store;
         }, {}, "1"},
        {"a restart", [&]() -> TenantSigningStore& {
             restarted = std::make_unique<TenantSigningStore>(isolation(), secrets, tools, ProcessRunner::shared());
             return *restarted;
         }, {"find-identity"}, "1"},
        {"a removal", [&]() -> TenantSigningStore& {
             restarted->remove(kTenant, "p12");
             return *restarted;
         }, {}, "0"},
        {"an import of no code-signing identity", [&]() -> TenantSigningStore& {
             restarted->importP12(kTenant, makeBundle("Server Only", "serverAuth"), kBundlePassword);
             return *restarted;
         }, {}, "0"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE("starts after " + step.what);
        TenantSigningStore& used = step.before();
        confined.clear();
        std::set<std::string> flags;
        for (int i = 0; i < 4; ++i) {
            TenantSigningStore::Environment environment{{"PATH", "/usr/bin:/bin"}};
            used.signingEnvironment(kTenant, environment);
            flags.insert(environment[TenantSigningStore::hasIdentityEnvironmentKey]);
        }
        std::vector<std::string> runs;
        for (const auto& [tenant, argv] : confined) runs.push_back(argv.at(1));
        EXPECT_EQ(runs, step.runs);
        EXPECT_EQ(flags, std::set<std::string>{step.hasIdentity});
    }
}

// A start writes a wrapper script only where it is missing or differs from
// what it should be: one the teammate changed, removed, or replaced by a
// link is written anew (a link replaced, never written through), and the
// others are left as they are.
TEST_F(TenantSigningStoreTests, AStartRewritesOnlyTheWrapperScriptsThatDiffer) {
    const fs::path bin = tenantRoot() / "bin";
    const fs::path outside = dir.path() / "outside-notarytool";
    const std::vector<std::string> names{"xcodebuild", "codesign", "xcrun", "notarytool"};
    const auto start = [&] {
        TenantSigningStore::Environment environment{{"PATH", "/usr/bin:/bin"}};
        store.signingEnvironment(kTenant, environment);
    };
    const auto inodes = [&] {
        std::map<std::string, ino_t> found;
        for (const auto& name : names) {
            struct stat info {};
            if (::lstat((bin / name).c_str(), &info) == 0) found[name] = info.st_ino;
        }
        return found;
    };
    start();
    std::map<std::string, std::string> texts;
    for (const auto& name : names) texts[name] = test::readFile(bin / name);
    const auto written = inodes();
    ASSERT_EQ(written.size(), names.size());
    for (int i = 0; i < 3; ++i) start();
    EXPECT_EQ(inodes(), written) << "unchanged scripts were written again";

    const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> changes{
        {"xcodebuild", [](const fs::path& file) { std::ofstream(file, std::ios::app) << "echo planted\n"; }},
        {"codesign", [](const fs::path& file) { fs::remove(file); }},
        {"xcrun", [](const fs::path& file) { fs::permissions(file, fs::perms::owner_all); }},
        {"notarytool", [&](const fs::path& file) {
             test::writeFile(outside, test::readFile(file));
             fs::permissions(outside, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
             fs::remove(file);
             fs::create_symlink(outside, file);
         }},
    };
    for (const auto& [changed, change] : changes) {
        SCOPED_TRACE(changed);
        change(bin / changed);
        const auto before = inodes();
        start();
        const auto after = inodes();
        for (const auto& name : names) {
            EXPECT_FALSE(fs::is_symlink(bin / name)) << name;
            EXPECT_EQ(test::readFile(bin / name), texts[name]) << name;
            EXPECT_EQ(mode(bin / name), 0755u) << name;
            if (name != changed) {
                EXPECT_EQ(after.at(name), before.at(name)) << name << " was written again";
            }
        }
        if (before.count(changed)) {
            EXPECT_NE(after.at(changed), before.at(changed));
        }
    }
    EXPECT_EQ(test::readFile(outside), texts["notarytool"]);
}

TEST_F(TenantSigningStoreTests, TheEnvironmentOfATenantWithoutKeychain) {
    std::map<std::string, std::string> environment{{"HOME", "/h"}};
    store.signingEnvironment(kTenant, environment);
    const std::string keychain = (tenantRoot() / "Signing/signing.keychain-db").string();
    EXPECT_EQ(environment["VELTO_SIGNING_KEYCHAIN"], keychain);
    EXPECT_EQ(environment["CODE_SIGN_KEYCHAIN"], keychain);
    EXPECT_EQ(environment["VELTO_SIGNING_HAS_IDENTITY"], "0");
    EXPECT_EQ(environment.count("VELTO_SIGNING_KC_PW"), 0u);
    EXPECT_EQ(environment.count("VELTO_ASC_KEY"), 0u);
    EXPECT_EQ(environment["PATH"], (tenantRoot() / "bin").string() + ":/usr/bin:/bin");
    EXPECT_EQ(environment["HOME"], "/h");
    EXPECT_EQ(mode(tenantRoot() / "bin/xcrun"), 0755u);
}

TEST_F(TenantSigningStoreTests, TheWrappersHandTheTenantsKeyAndKeychainToTheRealTools) {
    // Recording stand-ins for the real tools: each prints its name and arguments.
    const fs::path record = dir.path() / "tools.log";
    for (const char* name : {"xcrun", "xcodebuild", "codesign"}) {
        // xcrun -f answers where a tool is, as the real one does.
        writeScript(tools.toolFolder / name, "#!/bin/bash\n[[ \"$1\" == -f ]] && echo '" + tools.toolFolder.string() +
                                                 "'/\"$2\"\nprintf '%s|' " + name +
                                                 " \"$@\" >> '" + record.string() + "'\necho >> '" +
                                                 record.string() + "'\n");
    }
    std::map<std::string, std::string> environment{{"PATH", "/usr/bin:/bin"}};
    store.signingEnvironment(kTenant, environment);
    const fs::path bin = tenantRoot() / "bin";
    const auto run = [&](const std::string& command) {
        fs::remove(record);
        return sh(command, environment);
    };

    auto refused = run("notarytool submit app.zip --wait");
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.standardError, "add an App Store Connect API key in Velto\n");
    EXPECT_FALSE(fs::exists(record));

    store.importASCKey(kTenant, "-----BEGIN PRIVATE KEY-----", "KID9", "ISS9");
    environment = {{"PATH", "/usr/bin:/bin"}};
    store.signingEnvironment(kTenant, environment);
    const std::string key = (tenantRoot() / "Signing/asc/AuthKey_KID9.p8").string();
    EXPECT_TRUE(run("notarytool submit 'app one.zip' --wait").succeeded());
    EXPECT_EQ(test::readFile(record), "xcrun|notarytool|submit|app one.zip|--wait|--key|" + key + "|--key-id|KID9|--issuer|ISS9|\n");
    EXPECT_TRUE(run("xcrun simctl list").succeeded());
    EXPECT_EQ(test::readFile(record), "xcrun|simctl|list|\n");

    const auto altool = run("xcrun altool --upload-app");
    EXPECT_EQ(altool.exitCode, 1);
    EXPECT_NE(altool.standardError.find("altool is blocked"), std::string::npos);
    EXPECT_FALSE(fs::exists(record));

    // No identity: only the informational options reach the build tool.
    EXPECT_TRUE(run("xcodebuild -version").succeeded());
    EXPECT_EQ(test::readFile(record), "xcrun|-f|xcodebuild|\nxcodebuild|-version|\n");
    for (const char* call : {"xcodebuild build", "codesign -s X app"}) {
        const auto noIdentity = run(call);
        EXPECT_EQ(noIdentity.exitCode, 1) << call;
        EXPECT_EQ(noIdentity.standardError, "add your signing certificate in Velto\n") << call;
    }

    // With an identity the keychain goes along, quoted for the build.
    environment["VELTO_SIGNING_HAS_IDENTITY"] = "1";
    fs::create_directories(environment["VELTO_SIGNING_KEYCHAIN"]);
    const std::string keychain = environment["VELTO_SIGNING_KEYCHAIN"];
    EXPECT_TRUE(run("codesign -s X app").succeeded());
    EXPECT_EQ(test::readFile(record), "codesign|--keychain|" + keychain + "|-s|X|app|\n");
    environment["OTHER_CODE_SIGN_FLAGS"] = "--deep";
    EXPECT_TRUE(run("xcodebuild build").succeeded());
    EXPECT_NE(test::readFile(record).find("xcodebuild|CODE_SIGN_KEYCHAIN=" + keychain + "|OTHER_CODE_SIGN_FLAGS=--keychain \"" +
                                    keychain + "\" --deep|build|"),
              std::string::npos)
        << test::readFile(record);
    for (const char* name : {"xcodebuild", "codesign", "xcrun", "notarytool"}) {
        EXPECT_EQ(mode(bin / name), 0755u) << name;
    }
}

// A member's signing calls take turns: its second call runs no tool while
// its first still runs one, and another member's call is answered
// meanwhile.
TEST_F(TenantSigningStoreTests, AMembersCallsTakeTurnsWhileAnotherMembersCallIsAnswered) {
    if (!hasNSSTools()) GTEST_SKIP() << "needs libnss3-tools";
    const std::string other = "9b8a7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
    store.importP12(kTenant, makeBundle("Dev Tenant One"), kBundlePassword);
    store.importP12(other, makeBundle("Dev Tenant Two"), kBundlePassword);
    std::mutex lock;
    int runsOfFirst = 0;
    SigningGate firstHeld;
    SigningGate release;
    beforeTenantTool = [&](const std::string& tenant, const std::vector<std::string>&) {
        if (tenant != kTenant) return;
        bool first = false;
        {
            std::lock_guard guard(lock);
            first = ++runsOfFirst == 1;
        }
        if (!first) return;
        firstHeld.open();
        release.waitOpen();
    };
    AmbervaleSigningStatus firstStatus;
    AmbervaleSigningStatus secondStatus;
    std::thread firstCall([&] { firstStatus = store.status(kTenant); });
    ASSERT_TRUE(firstHeld.waitOpen());
    std::thread secondCall([&] { secondStatus = store.status(kTenant); });

    const auto answered = store.status(other);
    EXPECT_EQ(answered.identities.size(), 1u);
    {
        std::lock_guard guard(lock);
        EXPECT_EQ(runsOfFirst, 1) << "a second call of the member ran the tool while its first one ran";
    }
    release.open();
    firstCall.join();
    secondCall.join();
    EXPECT_EQ(firstStatus.identities.size(), 1u);
    EXPECT_EQ(secondStatus.identities.size(), 1u);
}

// A listing that could not tell is not run again at every start: it is
// asked once, and again only after a status (or an import or removal).
TEST_F(TenantSigningStoreTests, AListingThatFailedIsNotRunAgainAtEveryStart) {
    if (!hasNSSTools()) GTEST_SKIP() << "needs libnss3-tools";
    AmbervaleFileLogger::setLogsFolderForTesting(dir.path() / "logs");
    store.importP12(kTenant, makeBundle("Dev Tenant One"), kBundlePassword);
    // A database certutil cannot read: every listing fails at once.
    test::writeFile(tenantRoot() / "Signing/signing.keychain-db/cert9.db", "not a database");
    TenantSigningStore restarted(isolation(), secrets, tools, ProcessRunner::shared());
    const auto runsOfStarts = [&](int starts) {
        {
            std::lock_guard guard(confinedLock);
            confined.clear();
        }
        std::set<std::string> flags;
        for (int i = 0; i < starts; ++i) {
            TenantSigningStore::Environment environment{{"PATH", "/usr/bin:/bin"}};
            restarted.signingEnvironment(kTenant, environment);
            flags.insert(environment[TenantSigningStore::hasIdentityEnvironmentKey]);
        }
        EXPECT_EQ(flags, std::set<std::string>{"0"});
        std::lock_guard guard(confinedLock);
        std::vector<std::string> runs;
        for (const auto& [tenant, argv] : confined) runs.push_back(argv.at(1));
        return runs;
    };
    EXPECT_EQ(runsOfStarts(20), std::vector<std::string>{"find-identity"});
    EXPECT_TRUE(restarted.status(kTenant).identities.empty());
    EXPECT_EQ(runsOfStarts(20), std::vector<std::string>{});

    AmbervaleFileLogger::logLineSync("after the starts", "test");
    const std::string log = test::readFile(AmbervaleFileLogger::logFileURL());
    EXPECT_NE(log.find("signing identity listing could not tell"), std::string::npos) << log;
}

// A start's listing that began after an import began, and ended after the
// import, saw the keychain before the import: what it found must not stand
// over what the import found.
TEST_F(TenantSigningStoreTests, AListingDuringAnImportNeverOverwritesWhatTheImportFound) {
    if (!hasNSSTools()) GTEST_SKIP() << "needs libnss3-tools";
    ObservedSigningRunner runner;
    TenantSigningStore raced(isolation(), secrets, tools, runner);
    raced.importP12(kTenant, makeBundle("Server Only", "serverAuth"), kBundlePassword);
    const auto bundle = makeBundle("Dev Tenant One");
    static thread_local bool importing = false;
    SigningGate importRuns;
    SigningGate startListedOrDone;
    SigningGate importDone;
    beforeTenantTool = [&](const std::string&, const std::vector<std::string>& argv) {
        if (!importing || argv.at(1) != "import") return;
        importRuns.open();
        startListedOrDone.waitOpen();
    };
    runner.afterRun = [&](const ProcessRequest& request) {
        if (importing || request.argv.at(1) != "find-identity") return;
        startListedOrDone.open();
        importDone.waitOpen();
    };
    std::thread importer([&] {
        importing = true;
        raced.importP12(kTenant, bundle, kBundlePassword);
    });
    ASSERT_TRUE(importRuns.waitOpen());
    std::string startedWith;
    std::thread start([&] {
        TenantSigningStore::Environment environment{{"PATH", "/usr/bin:/bin"}};
        raced.signingEnvironment(kTenant, environment);
        startedWith = environment[TenantSigningStore::hasIdentityEnvironmentKey];
        startListedOrDone.open();
    });
    importer.join();
    importDone.open();
    start.join();
    EXPECT_EQ(startedWith, "0") << "a start while the import ran";

    {
        std::lock_guard guard(confinedLock);
        confined.clear();
    }
    TenantSigningStore::Environment environment{{"PATH", "/usr/bin:/bin"}};
    raced.signingEnvironment(kTenant, environment);
    EXPECT_EQ(environment[TenantSigningStore::hasIdentityEnvironmentKey], "1");
    std::lock_guard guard(confinedLock);
    EXPECT_TRUE(confined.empty()) << "the import's answer was not kept";
}

// Either limit ends a call on a keychain whose database is a FIFO: the
// keychain tool's own on certutil, or the store's on the keychain tool.
// The call answers which program did not finish within which limit, and no
// process of the run is left.
TEST_F(TenantSigningStoreTests, AFIFOInTheKeychainEndsEachCallAtATimeLimitThatNamesTheProgram) {
    if (!hasNSSTools()) GTEST_SKIP() << "needs libnss3-tools";
    store.importP12(kTenant, makeBundle("Dev Tenant One"), kBundlePassword);
    const auto bundle = makeBundle("Dev Tenant Two");
    const fs::path keychain = tenantRoot() / "Signing/signing.keychain-db";
    plantFIFO(keychain);
    const fs::path shortened = dir.path() / "shortened" / "velto-security";
    fs::create_directories(shortened.parent_path());
    writeScript(shortened, "#!/bin/sh\nVELTO_SECURITY_TOOL_SECONDS=1 exec '" + tools.securityTool.string() + "' \"$@\"\n");
    struct Case {
        std::string what;
        fs::path tool;
        std::chrono::seconds limit;
        std::string message;
    };
    const std::vector<Case> cases{
        {"the keychain tool's limit", shortened, std::chrono::seconds(20),
         "certutil did not finish within 1 s and was ended"},
        {"the store's limit", tools.securityTool, std::chrono::seconds(1),
         "velto-security did not finish within 1 s and was ended"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TenantSigningStore::Tools limited = tools;
        limited.securityTool = c.tool;
        limited.toolTimeLimit = c.limit;
        limited.importTimeLimit = c.limit;
        TenantSigningStore limitedStore(isolation(), secrets, limited, ProcessRunner::shared());
        const std::vector<std::pair<std::string, std::function<void()>>> calls{
            {"status", [&] { limitedStore.status(kTenant); }},
            {"importP12", [&] { limitedStore.importP12(kTenant, bundle, kBundlePassword); }},
        };
        for (const auto& [name, call] : calls) {
            try {
                call();
                ADD_FAILURE() << name << " answered success";
            } catch (const TenantSigningStore::TimeLimitPassed& error) {
                EXPECT_STREQ(error.what(), c.message.c_str()) << name;
            }
            EXPECT_TRUE(noProcessNamesSoon(keychain.string())) << name;
        }
    }
}

// The same FIFO under the member's real sandbox: each call ends within the
// store's limit and takes the whole sandbox with it (relay, bwrap, its
// init, the keychain tool, certutil); starts after a restart run one
// listing, not one each; ten imports at once run one tool at a time and
// leave no process.
TEST_F(TenantSigningStoreTests, AFIFOInASandboxedMembersKeychainEndsItsCallsAndTheWholeSandbox) {
    if (!hasNSSTools()) GTEST_SKIP() << "needs libnss3-tools";
    TeammateSandbox sandbox;
    if (auto why = test::sandboxUnavailable(sandbox)) GTEST_SKIP() << *why;
    test::FakeTeamIsolation teams(dir.path() / "Tenants");
    teams.setArmed(true);
    std::atomic<int> toolRuns{0};
    const TenantSigningStore::Isolation sandboxed{
        [] { return true; }, [&](const std::string& tenant) { return teams.ensureTenantRoot(tenant); },
        [&](const std::string& tenant, ProcessRequest request) {
            ++toolRuns;
            return TeammateLaunch::confinedHostProgram(teams, tenant, std::move(request), sandbox);
        },
        [] { return TeammateSandbox::account(); }};
    TenantSigningStore before(sandboxed, secrets, tools, ProcessRunner::shared());
    before.importP12(kTenant, makeBundle("Dev Tenant One"), kBundlePassword);
    const auto bundle = makeBundle("Dev Tenant Two");
    plantFIFO(tenantRoot() / "Signing/signing.keychain-db");

    TenantSigningStore::Tools limited = tools;
    limited.toolTimeLimit = std::chrono::seconds(2);
    limited.importTimeLimit = std::chrono::seconds(3);
    ObservedSigningRunner runner;
    TenantSigningStore restarted(sandboxed, secrets, limited, runner);
    toolRuns = 0;
    for (int i = 0; i < 5; ++i) {
        TenantSigningStore::Environment environment{{"PATH", "/usr/bin:/bin"}};
        restarted.signingEnvironment(kTenant, environment);
        EXPECT_EQ(environment[TenantSigningStore::hasIdentityEnvironmentKey], "0");
    }
    EXPECT_EQ(toolRuns, 1);
    EXPECT_TRUE(noProcessNamesSoon(tenantRoot().string()));

    try {
        restarted.status(kTenant);
        ADD_FAILURE() << "the status answered";
    } catch (const TenantSigningStore::TimeLimitPassed& error) {
        EXPECT_STREQ(error.what(), "velto-security did not finish within 2 s and was ended");
    }
    EXPECT_TRUE(noProcessNamesSoon(tenantRoot().string()));

    std::mutex lock;
    std::map<std::string, int> answers;
    std::vector<std::thread> imports;
    for (int i = 0; i < 10; ++i) {
        imports.emplace_back([&] {
            std::string answer = "success";
            try {
                restarted.importP12(kTenant, bundle, kBundlePassword);
            } catch (const TenantSigningStore::TimeLimitPassed&) {
                answer = "time limit";
            } catch (const Error& error) {
                answer = error.what();
            }
            std::lock_guard guard(lock);
            ++answers[answer];
        });
    }
    for (auto& import : imports) import.join();
    EXPECT_GE(answers["time limit"], 1);
    EXPECT_EQ(answers["time limit"] + answers["An earlier signing request is still running; try again once it has ended"],
              10);
    EXPECT_EQ(runner.mostAtOnce(), 1);
    EXPECT_TRUE(noProcessNamesSoon(tenantRoot().string()));
}

TEST(TenantSigningStoreParsing, IdentitiesComeFromLinesWithAFingerprintAndAQuote) {
    const std::string a(40, 'A');
    const std::string b = "0123456789ABCDEF0123456789ABCDEF01234567";
    const auto found = TenantSigningStore::parseIdentities(
        "  1) " + a + " \"Apple Development: Ann (X1)\"\n\n  2) " + b + " \"Two\" \"extra\"\n" +
        "  3) " + std::string(40, 'a') + " \"lower case\"\n  4) " + b + " no quote\n" +
        "  5) " + b + " \"\"\"Three\n     2 valid identities found\n");
    const std::vector<AmbervaleSigningIdentity> expected{
        {"Apple Development: Ann (X1)", a}, {"Two", b}, {"Three", b}};
    EXPECT_EQ(found, expected);
}

TEST(TenantSigningStoreParsing, ProfileUUIDsAndKeyFileStems) {
    const auto uuid = [](const std::string& text) {
        return TenantSigningStore::profileUUID(std::vector<std::uint8_t>(text.begin(), text.end()));
    };
    EXPECT_EQ(uuid("\xFF\xFE abcdef01-2345-6789-abcd-ef0123456789"), "abcdef01-2345-6789-abcd-ef0123456789");
    EXPECT_EQ(uuid("no uuid 0a1b2c3d-4e5f-6a7b-8c9d"), std::nullopt);
    const std::vector<std::pair<std::string, std::string>> stems{
        {"AB 12/3", "AB-12-3"}, {"", "key"}, {"k_-Ü9", "k_-Ü9"}, {"a.b", "a-b"}};
    for (const auto& [id, stem] : stems) EXPECT_EQ(TenantSigningStore::keyFileStem(id), stem) << id;
}

// A root host whose keychain tool ran as the host made a keychain only the
// host could open; now that the tool runs as the teammate account, the
// store hands that keychain to the account when it next opens the
// teammate's signing folders, so nothing has to be imported again.
TEST_F(TenantSigningStoreTests, AKeychainTheHostMadeBecomesTheTeammateAccountsWhenTheStoreIsOpened) {
    if (::geteuid() != 0) GTEST_SKIP() << "a keychain of another account takes root";
    account = TeammateAccount{"velto-teammate", 65534, 65534};
    const fs::path keychain = tenantRoot() / "Signing" / "signing.keychain-db";
    fs::create_directories(keychain);
    std::ofstream(keychain / "key4.db") << "keys";
    fs::permissions(keychain / "key4.db", fs::perms::owner_read | fs::perms::owner_write);
    TenantSigningStore::Environment environment;
    store.signingEnvironment(kTenant, environment);
    for (const fs::path& handed : {keychain, keychain / "key4.db"}) {
        struct stat info {};
        ASSERT_EQ(::stat(handed.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 65534u) << handed;
        EXPECT_EQ(info.st_gid, 65534u) << handed;
    }
    EXPECT_EQ(mode(keychain / "key4.db"), 0600u) << "still the account's alone";
}

}  // namespace
}  // namespace velto
