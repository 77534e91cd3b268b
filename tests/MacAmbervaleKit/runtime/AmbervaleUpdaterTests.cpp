// Staging a signed release: the manifest's signature against the installed
// bundle's key and what it binds, the archive's refusals and limits, where
// the staged tree's links lead, its digest, and the install script's form.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <tuple>

#include "MacAmbervaleKit/runtime/AmbervaleInstallScript.hpp"
#include "MacAmbervaleKit/runtime/AmbervaleStagedTree.hpp"
#include "MacAmbervaleKit/runtime/AmbervaleUpdateArchive.hpp"
#include "MacAmbervaleKit/runtime/AmbervaleUpdater.hpp"
#include "MacAmbervaleKit/runtime/ReleaseArchiveWriter.hpp"
#include "platform/ProcessRunner.hpp"
#include "protocol/cloud/SHA256Digest.hpp"
#include "protocol/wire/JSONText.hpp"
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

const std::string kVersion = "$(touch pwned)";
const std::string kBuild = "0042";

Entry info(const std::string& version, const std::string& build) {
    return {"VeltoMacAmbervale.app/Info.json", AE_IFREG, 0644,
            Json{{"CFBundleShortVersionString", version}, {"CFBundleVersion", build}}.dump()};
}

const std::vector<Entry> kGoodBundle{
    {"VeltoMacAmbervale.app/", AE_IFDIR, 0755},
    {"VeltoMacAmbervale.app/bin/", AE_IFDIR, 0755},
    {"VeltoMacAmbervale.app/bin/VeltoMacAmbervale", AE_IFREG, 0755, "#!/bin/sh\nexit 0\n"},
    {"VeltoMacAmbervale.app/update-key.pem", AE_IFREG, 0644, "key"},
    {"VeltoMacAmbervale.app/lib", AE_IFLNK, 0777, "", "bin"},
    info(kVersion, kBuild),
};

std::string manifest(const std::string& sha256, const std::string& version, const std::string& build) {
    return Json{{"sha256", sha256}, {"version", version}, {"build", build}}.dump();
}

class AmbervaleUpdaterTest : public ::testing::Test {
protected:
    AmbervaleUpdaterTest() {
        fs::create_directories(bundle / "bin");
        writeFile(bundle / "bin" / "VeltoMacAmbervale", "old");
        key.writePublicKey(bundle / "update-key.pem");
        fs::create_directories(updates);
    }
    AmbervaleUpdater updater() {
        return AmbervaleUpdater(
            {updates, bundle / "bin" / "VeltoMacAmbervale", {"VeltoMacAmbervale", "--headless"}, 1, kRunningBuild});
    }
    CloudAmbervaleRelease release() {
        CloudAmbervaleRelease r;
        r.version = kVersion;
        r.build = kBuild;
        r.sha256 = "abc";
        return r;
    }
    fs::path zip(const std::vector<Entry>& entries) {
        const fs::path path = updates / "r.zip";
        writeArchive(path, ArchiveFormat::zip, entries);
        return path;
    }

    // The manifest of the archive at path, for the release, signed.
    std::pair<std::string, std::string> signedManifest(const fs::path& path) {
        const std::string text = manifest(SHA256Digest::hex(readFile(path)), kVersion, kBuild);
        return {text, key.sign(text)};
    }
    // Accepts and stages the archive at path as the release.
    IAmbervaleUpdater::StagedUpdate acceptAndStage(const fs::path& path) {
        const auto [text, signature] = signedManifest(path);
        auto u = updater();
        return u.stage(release(), u.accept(release(), bundle, text, signature), path);
    }

    static constexpr std::int64_t kRunningBuild = 41;
    TempDir dir;
    fs::path bundle = dir / "it's here" / "VeltoMacAmbervale.app";
    fs::path updates = dir / "Updates";
    SigningKey key;
};

TEST_F(AmbervaleUpdaterTest, ASignedArchiveIsUnpackedIntoItsPayloadFolder) {
    const auto path = zip(kGoodBundle);
    const auto staged = acceptAndStage(path);
    EXPECT_EQ(staged.payloadDir, updates / "payload-42");
    EXPECT_EQ(staged.app, updates / "payload-42" / "VeltoMacAmbervale.app");
    EXPECT_EQ(staged.backup, updates / "VeltoMacAmbervale.backup.app");
    EXPECT_EQ(staged.version, kVersion);
    EXPECT_EQ(staged.build, kBuild);
    EXPECT_EQ(fs::status(staged.payloadDir).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(::access((staged.app / "bin" / "VeltoMacAmbervale").c_str(), X_OK), 0);
    EXPECT_EQ(staged.treeDigest, AmbervaleStagedTree::digest(staged.app));
}

TEST_F(AmbervaleUpdaterTest, NothingIsAcceptedUnlessTheManifestsSignatureHolds) {
    const auto path = zip(kGoodBundle);
    const auto [text, good] = signedManifest(path);
    std::string flipped = good;
    flipped[10] ^= 1;
    std::string otherText = text;
    otherText.replace(otherText.find("0042"), 4, "0043");
    const SigningKey other;
    // (case, manifest, signature)
    const std::vector<std::tuple<std::string, std::string, std::string>> cases{
        {"flipped", text, flipped},           {"other key", text, other.sign(text)},
        {"short", text, good.substr(0, 63)},  {"none", text, ""},
        {"manifest changed", otherText, good}, {"archive signed instead", text, key.sign(readFile(path))}};
    for (const auto& [name, manifestText, signature] : cases) {
        try {
            updater().accept(release(), bundle, manifestText, signature);
            ADD_FAILURE() << name << " was accepted";
        } catch (const IAmbervaleUpdater::UpdateError& error) {
            EXPECT_TRUE(std::string(error.what()).starts_with("Atualização recusada: assinatura inválida (")) << name;
        }
    }
}

TEST_F(AmbervaleUpdaterTest, ABundleWithoutTheKeyTrustsNothing) {
    const auto path = zip(kGoodBundle);
    fs::remove(bundle / "update-key.pem");
    EXPECT_THROW(acceptAndStage(path), IAmbervaleUpdater::UpdateError);
    EXPECT_FALSE(fs::exists(updates / "payload-42"));
}

// Each case is a validly signed manifest and archive that must not become
// this release; none leaves anything staged.
TEST_F(AmbervaleUpdaterTest, OnlyTheReleaseTheManifestBindsIsStaged) {
    struct Case {
        std::string name;
        std::string version;        // the manifest's
        std::string build;          // the manifest's
        std::vector<Entry> entries;  // the archive's
        bool otherArchive;           // the manifest names another archive's hash
        std::string error;
    };
    auto withInfo = [](const std::string& version, const std::string& build) {
        auto entries = kGoodBundle;
        entries.back() = info(version, build);
        return entries;
    };
    auto without = [](const std::string& path) {
        auto entries = kGoodBundle;
        std::erase_if(entries, [&](const Entry& e) { return e.path == path; });
        return entries;
    };
    auto withLinks = [](std::vector<Entry> links) {
        auto entries = kGoodBundle;
        entries.insert(entries.end(), links.begin(), links.end());
        return entries;
    };
    const std::string refused = "Atualização recusada: ";
    const std::vector<Case> cases{
        {"older build", "0.1", "1", withInfo("0.1", "1"), false, "Update 0.1 (1) is not newer than this host"},
        {"the running build", kVersion, "41", kGoodBundle, false, "Update " + kVersion + " (41) is not newer than this host"},
        {"another version than the feed's", "9.9", kBuild, kGoodBundle, false,
         refused + "o manifesto é de 9.9 (0042), o anúncio de " + kVersion + " (0042)"},
        {"another build than the feed's", kVersion, "43", kGoodBundle, false,
         refused + "o manifesto é de " + kVersion + " (43), o anúncio de " + kVersion + " (0042)"},
        {"another archive", kVersion, kBuild, kGoodBundle, true, refused + "o pacote baixado não é o do manifesto"},
        {"bundle of another version", kVersion, kBuild, withInfo("0.1", kBuild), false,
         refused + "o pacote contém 0.1 (0042), não " + kVersion + " (0042)"},
        {"bundle of another build", kVersion, kBuild, withInfo(kVersion, "1"), false,
         refused + "o pacote contém " + kVersion + " (1), não " + kVersion + " (0042)"},
        {"bundle that does not say", kVersion, kBuild, without("VeltoMacAmbervale.app/Info.json"), false,
         refused + "o pacote não diz sua versão (Info.json)"},
        {"link chain out", kVersion, kBuild,
         withLinks({{"VeltoMacAmbervale.app/sub/", AE_IFDIR, 0755},
                    {"VeltoMacAmbervale.app/sub/L1", AE_IFLNK, 0777, "", "../.."},
                    {"VeltoMacAmbervale.app/L2", AE_IFLNK, 0777, "", "sub/L1/.."}}),
         false, "Falha ao instalar: pacote recusado: link que aponta para fora (VeltoMacAmbervale.app/L2)"},
    };
    for (const auto& c : cases) {
        const auto path = zip(c.entries);
        const std::string sha = SHA256Digest::hex(c.otherArchive ? std::string("other") : readFile(path));
        const std::string text = manifest(sha, c.version, c.build);
        auto u = updater();
        try {
            u.stage(release(), u.accept(release(), bundle, text, key.sign(text)), path);
            ADD_FAILURE() << c.name << " was staged";
        } catch (const IAmbervaleUpdater::UpdateError& error) {
            EXPECT_TRUE(std::string(error.what()).starts_with(c.error)) << c.name << ": " << error.what();
        }
        EXPECT_FALSE(fs::exists(updates / "payload-42")) << c.name;
        EXPECT_FALSE(fs::exists(updates / "payload-1")) << c.name;
    }
}

// Links made on disk in a bundle folder, each followed to where it leads.
TEST(AmbervaleStagedTreeLinks, LinksAreFollowedThroughEveryChain) {
    using Links = std::vector<std::pair<std::string, std::string>>;
    // (case, links as path -> target, the refused link or "" when all stay
    // inside); links are checked in the order of their paths.
    const std::vector<std::tuple<std::string, Links, std::string>> cases{
        {"inside", {{"tools", "bin"}, {"a/up", "../bin"}, {"x", "a/up/../lib"}, {"dangling", "gone/file"}}, ""},
        {"to the bundle itself", {{"a/self", ".."}, {"b", "a/self/bin"}}, ""},
        {"the issue's chain", {{"sub/L1", "../.."}, {"L2", "sub/L1/.."}}, "L2"},
        {"its first link alone", {{"sub/L1", "../.."}}, "sub/L1"},
        {"each inside alone", {{"a/L1", ".."}, {"L2", "a/L1/.."}}, "L2"},
        {"through a link to a link", {{"a/L1", ".."}, {"b/L2", "../a/L1"}, {"L3", "b/L2/../.."}}, "L3"},
        {"absolute", {{"abs", "/etc"}}, "abs"},
        {"loop", {{"l1", "l2"}, {"l2", "l1"}}, "l1"},
        {"through a file", {{"f", "bin/VeltoMacAmbervale/../../.."}}, "f"},
    };
    for (const auto& [name, links, refused] : cases) {
        TempDir dir;
        const fs::path app = dir / "payload" / "VeltoMacAmbervale.app";
        fs::create_directories(app / "bin");
        fs::create_directories(app / "lib");
        writeFile(app / "bin" / "VeltoMacAmbervale", "x");
        for (const auto& [link, target] : links) {
            fs::create_directories((app / link).parent_path());
            fs::create_symlink(target, app / link);
        }
        try {
            AmbervaleStagedTree::checkLinks(app);
            EXPECT_EQ(refused, "") << name << " passed";
        } catch (const IAmbervaleUpdater::UpdateError& error) {
            EXPECT_EQ(std::string(error.what()),
                      "Falha ao instalar: pacote recusado: link que aponta para fora (VeltoMacAmbervale.app/" +
                          refused + ")")
                << name;
        }
    }
}

TEST(AmbervaleStagedTreeDigest, TheDigestSeesEveryChangeButNotACopy) {
    TempDir dir;
    const fs::path app = dir / "VeltoMacAmbervale.app";
    fs::create_directories(app / "bin");
    writeFile(app / "bin" / "VeltoMacAmbervale", "#!/bin/sh\n");
    fs::permissions(app / "bin" / "VeltoMacAmbervale", fs::perms::owner_all);
    fs::create_symlink("bin", app / "tools");
    const std::string digest = AmbervaleStagedTree::digest(app);
    // A copy as the install script makes it has the same digest.
    const auto copied = ProcessRunner::shared().run({.argv = {"cp", "-a", "--", app.string(), (dir / "copy").string()}});
    ASSERT_TRUE(copied.succeeded()) << copied.standardError;
    EXPECT_EQ(AmbervaleStagedTree::digest(dir / "copy"), digest);
    const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> changes{
        {"content", [](const fs::path& a) { writeFile(a / "bin" / "VeltoMacAmbervale", "#!/bin/sh\nid\n"); }},
        {"mode", [](const fs::path& a) { fs::permissions(a / "bin" / "VeltoMacAmbervale", fs::perms::owner_read); }},
        {"link target", [](const fs::path& a) { fs::remove(a / "tools"); fs::create_symlink("..", a / "tools"); }},
        {"added file", [](const fs::path& a) { writeFile(a / "bin" / "extra", ""); }},
        {"renamed file", [](const fs::path& a) { fs::rename(a / "bin" / "VeltoMacAmbervale", a / "bin" / "Velto"); }},
    };
    for (const auto& [name, change] : changes) {
        const fs::path copy = dir / ("changed-" + name);
        ASSERT_TRUE(ProcessRunner::shared().run({.argv = {"cp", "-a", "--", app.string(), copy.string()}}).succeeded());
        change(copy);
        EXPECT_NE(AmbervaleStagedTree::digest(copy), digest) << name;
    }
    EXPECT_THROW(AmbervaleStagedTree::digest(dir / "missing"), IAmbervaleUpdater::UpdateError);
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
    p.treeDigest = "d1";
    p.arguments = {"--headless", "--ssh-port", "0"};
    EXPECT_EQ(AmbervaleInstallScript::positional(p),
              (std::vector<std::string>{"77", "123", "/a/it's.app", "/u/payload-1/VeltoMacAmbervale.app", "/u/b.app",
                                        "/u/update.log", "$(touch pwned)", "1", "/u/payload-1", "/u/r.zip",
                                        "d1", "--headless", "--ssh-port", "0"}));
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
