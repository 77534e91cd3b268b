// Staging a signed release: the signature against the installed bundle's
// key, the archive's refusals and limits, and the install script's form.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "MacAmbervaleKit/runtime/AmbervaleInstallScript.hpp"
#include "MacAmbervaleKit/runtime/AmbervaleReleaseSignature.hpp"
#include "MacAmbervaleKit/runtime/AmbervaleUpdateArchive.hpp"
#include "MacAmbervaleKit/runtime/AmbervaleUpdater.hpp"
#include "MacAmbervaleKit/runtime/ReleaseArchiveWriter.hpp"
#include "platform/ProcessRunner.hpp"
#include "support/TestSupport.hpp"

namespace velto::test {
namespace {

namespace fs = std::filesystem;

// An Ed25519 key pair made for the test, with its public half as PEM.
class SigningKey {
public:
    SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free) {}

    void writePublicKey(const fs::path& path) const {
        std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "w"), &std::fclose);
        PEM_write_PUBKEY(file.get(), key_.get());
    }
    std::string sign(const std::string& message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get());
        std::string signature(64, '\0');
        size_t size = signature.size();
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
        return signature;
    }

private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

using Entry = ArchiveEntry;

const std::vector<Entry> kGoodBundle{
    {"VeltoMacAmbervale.app/", AE_IFDIR, 0755},
    {"VeltoMacAmbervale.app/bin/", AE_IFDIR, 0755},
    {"VeltoMacAmbervale.app/bin/VeltoMacAmbervale", AE_IFREG, 0755, "#!/bin/sh\nexit 0\n"},
    {"VeltoMacAmbervale.app/update-key.pem", AE_IFREG, 0644, "key"},
    {"VeltoMacAmbervale.app/lib", AE_IFLNK, 0777, "", "bin"},
};

class AmbervaleUpdaterTest : public ::testing::Test {
protected:
    AmbervaleUpdaterTest() {
        fs::create_directories(bundle / "bin");
        writeFile(bundle / "bin" / "VeltoMacAmbervale", "old");
        key.writePublicKey(bundle / "update-key.pem");
        fs::create_directories(updates);
    }
    AmbervaleUpdater updater() {
        return AmbervaleUpdater({updates, bundle / "bin" / "VeltoMacAmbervale", {"VeltoMacAmbervale", "--headless"}, 1});
    }
    CloudAmbervaleRelease release() {
        CloudAmbervaleRelease r;
        r.version = "$(touch pwned)";
        r.build = "0042";
        r.sha256 = "abc";
        return r;
    }
    fs::path zip(const std::vector<Entry>& entries) {
        const fs::path path = updates / "r.zip";
        writeArchive(path, ArchiveFormat::zip, entries);
        return path;
    }

    TempDir dir;
    fs::path bundle = dir / "it's here" / "VeltoMacAmbervale.app";
    fs::path updates = dir / "Updates";
    SigningKey key;
};

TEST_F(AmbervaleUpdaterTest, ASignedArchiveIsUnpackedIntoItsPayloadFolder) {
    const auto path = zip(kGoodBundle);
    const auto staged = updater().stage(release(), bundle, path, key.sign(readFile(path)));
    EXPECT_EQ(staged.payloadDir, updates / "payload-42");
    EXPECT_EQ(staged.app, updates / "payload-42" / "VeltoMacAmbervale.app");
    EXPECT_EQ(staged.backup, updates / "VeltoMacAmbervale.backup.app");
    EXPECT_EQ(fs::status(staged.payloadDir).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(::access((staged.app / "bin" / "VeltoMacAmbervale").c_str(), X_OK), 0);
    EXPECT_EQ(readFile(path.string() + ".sig"), key.sign(readFile(path)));
}

TEST_F(AmbervaleUpdaterTest, NothingIsUnpackedUnlessTheSignatureHolds) {
    const auto path = zip(kGoodBundle);
    const std::string good = key.sign(readFile(path));
    std::string flipped = good;
    flipped[10] ^= 1;
    const SigningKey other;
    const std::vector<std::pair<std::string, std::string>> cases{
        {"flipped", flipped}, {"other key", other.sign(readFile(path))}, {"short", good.substr(0, 63)}, {"none", ""}};
    for (const auto& [name, signature] : cases) {
        try {
            updater().stage(release(), bundle, path, signature);
            ADD_FAILURE() << name << " was accepted";
        } catch (const IAmbervaleUpdater::UpdateError& error) {
            EXPECT_TRUE(std::string(error.what()).starts_with("Atualização recusada: assinatura inválida (")) << name;
        }
        EXPECT_FALSE(fs::exists(updates / "payload-42")) << name;
    }
}

TEST_F(AmbervaleUpdaterTest, ABundleWithoutTheKeyTrustsNothing) {
    const auto path = zip(kGoodBundle);
    fs::remove(bundle / "update-key.pem");
    EXPECT_THROW(updater().stage(release(), bundle, path, key.sign(readFile(path))), IAmbervaleUpdater::UpdateError);
    EXPECT_FALSE(fs::exists(updates / "payload-42"));
}

TEST_F(AmbervaleUpdaterTest, EntriesThatReachOutOfThePayloadAreRefused) {
    // Hard links, FIFOs and devices are in AmbervaleUpdateArchiveTests.cpp.
    const std::vector<std::pair<std::string, Entry>> cases{
        {"dot-dot", {"../../evil", AE_IFREG, 0644, "x"}},
        {"absolute", {"/tmp/evil", AE_IFREG, 0644, "x"}},
        {"link out", {"VeltoMacAmbervale.app/out", AE_IFLNK, 0777, "", "../../../etc"}},
        {"absolute link", {"VeltoMacAmbervale.app/out", AE_IFLNK, 0777, "", "/etc"}},
        {"setuid", {"VeltoMacAmbervale.app/s", AE_IFREG, 04755, "x"}},
    };
    for (const auto& [name, entry] : cases) {
        auto entries = kGoodBundle;
        entries.push_back(entry);
        const fs::path payload = dir / ("payload-" + name);
        fs::create_directory(payload);
        const auto path = zip(entries);
        EXPECT_THROW(AmbervaleUpdateArchive::extract(path, payload), IAmbervaleUpdater::UpdateError) << name;
    }
    EXPECT_FALSE(fs::exists(dir / "evil"));
    EXPECT_FALSE(fs::exists(updates.parent_path().parent_path() / "evil"));
}

TEST_F(AmbervaleUpdaterTest, TheLimitsStopAnOversizedArchive) {
    const std::vector<std::pair<std::string, AmbervaleUpdateArchive::Limits>> cases{
        {"bytes", {.totalBytes = 8, .entries = 100}}, {"entries", {.totalBytes = 1 << 20, .entries = 4}}};
    const auto path = zip(kGoodBundle);
    for (const auto& [name, limits] : cases) {
        const fs::path payload = dir / ("payload-" + name);
        fs::create_directory(payload);
        EXPECT_THROW(AmbervaleUpdateArchive::extract(path, payload, limits), IAmbervaleUpdater::UpdateError) << name;
    }
}

TEST_F(AmbervaleUpdaterTest, TheAppIsTheFirstSortedBundleWithAnExecutable) {
    const fs::path payload = dir / "payload";
    for (const std::string name : {"C.app", "B.app", "A.app"}) fs::create_directories(payload / name / "bin");
    writeFile(payload / "A.app" / "bin" / "VeltoMacAmbervale", "not executable");
    for (const std::string name : {"B.app", "C.app"}) {
        writeFile(payload / name / "bin" / "VeltoMacAmbervale", "x");
        fs::permissions(payload / name / "bin" / "VeltoMacAmbervale", fs::perms::owner_all);
    }
    EXPECT_EQ(AmbervaleUpdater::findApp(payload), payload / "B.app");
    EXPECT_EQ(AmbervaleUpdater::findApp(dir / "missing"), std::nullopt);
}

TEST(AmbervaleUpdaterBundle, OnlyAnInstalledBundleCanBeReplaced) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"/opt/x/VeltoMacAmbervale.app/bin/VeltoMacAmbervale", "/opt/x/VeltoMacAmbervale.app"},
        {"/home/o/build/app/VeltoMacAmbervale", std::nullopt},
        {"/opt/x/VeltoMacAmbervale.app/VeltoMacAmbervale", std::nullopt},
        {"/opt/x/VeltoMacAmbervale.app/bin/other", std::nullopt},
    };
    for (const auto& [executable, bundle] : cases) {
        const auto found = AmbervaleUpdater::installedBundle(executable);
        EXPECT_EQ(found ? std::optional(found->string()) : std::nullopt, bundle) << executable;
    }
}

TEST(AmbervaleInstallScriptForm, TheScriptIsFixedTextThatBashAccepts) {
    const std::string text = AmbervaleInstallScript::text();
    EXPECT_TRUE(text.ends_with("exit 0"));
    const auto result = ProcessRunner::shared().run({.argv = {"/bin/bash", "-n"}, .standardInput = text});
    EXPECT_TRUE(result.succeeded()) << result.standardError;
}

TEST(AmbervaleInstallScriptForm, ValuesTravelAsParametersInTheScriptsOrder) {
    AmbervaleInstallScript::Parameters p;
    p.pid = 77;
    p.startTime = "123";
    p.installed = "/a/it's.app";
    p.staged = "/u/payload-1/VeltoMacAmbervale.app";
    p.backup = "/u/b.app";
    p.log = "/u/update.log";
    p.version = "$(touch pwned)";
    p.build = "1";
    p.payloadDir = "/u/payload-1";
    p.zipPath = "/u/r.zip";
    p.signaturePath = "/u/r.zip.sig";
    p.arguments = {"--headless", "--ssh-port", "0"};
    EXPECT_EQ(AmbervaleInstallScript::positional(p),
              (std::vector<std::string>{"77", "123", "/a/it's.app", "/u/payload-1/VeltoMacAmbervale.app", "/u/b.app",
                                        "/u/update.log", "$(touch pwned)", "1", "/u/payload-1", "/u/r.zip",
                                        "/u/r.zip.sig", "--headless", "--ssh-port", "0"}));
    EXPECT_EQ(AmbervaleInstallScript::text().find("pwned"), std::string::npos);
}

TEST(AmbervaleInstallScriptForm, TheStartTimeIsReadFromProc) {
    EXPECT_FALSE(AmbervaleInstallScript::processStartTime(::getpid()).empty());
    EXPECT_EQ(AmbervaleInstallScript::processStartTime(-5), "");
}

TEST_F(AmbervaleUpdaterTest, UpdateLogLinesAreAppended) {
    auto u = updater();
    u.log("one");
    u.log("two");
    const std::string text = readFile(updates / "update.log");
    EXPECT_NE(text.find("] one\n"), std::string::npos);
    EXPECT_NE(text.find("] two\n"), std::string::npos);
    EXPECT_LT(text.find("] one\n"), text.find("] two\n"));
}

}  // namespace
}  // namespace velto::test
