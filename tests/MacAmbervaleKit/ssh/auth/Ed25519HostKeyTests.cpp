#include "MacAmbervaleKit/ssh/auth/Ed25519HostKey.hpp"

#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "MacAmbervaleKit/ssh/auth/HostKeyStore.hpp"
#include "support/LogCapture.hpp"
#include "support/TestSupport.hpp"

namespace velto {
namespace {

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        out.push_back(text.substr(start, end - start));
    }
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

TEST(Ed25519HostKey, FileFormRoundTripsAndIsOneBodyLine) {
    auto key = Ed25519HostKey::generate();
    const std::string text = key.openSSHPrivateKey();
    auto parts = lines(text);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0], "-----BEGIN OPENSSH PRIVATE KEY-----");
    EXPECT_EQ(parts[2], "-----END OPENSSH PRIVATE KEY-----");
    EXPECT_EQ(text.back(), '\n');
    auto parsed = Ed25519HostKey::fromOpenSSHPrivateKey(text);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(*parsed == key);
    EXPECT_FALSE(Ed25519HostKey::generate() == key);
}

TEST(Ed25519HostKey, TheEngineReadsOurFileAndWeReadTheEngines) {
    auto key = Ed25519HostKey::generate();
    ssh_key engine = key.makeEngineKey();
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(ssh_key_type(engine), SSH_KEYTYPE_ED25519);
    char* publicBase64 = nullptr;
    ASSERT_EQ(ssh_pki_export_pubkey_base64(engine, &publicBase64), SSH_OK);
    EXPECT_EQ(key.openSSHPublicKeyLine(), std::string("ssh-ed25519 ") + publicBase64);
    ssh_string_free_char(publicBase64);

    // The engine's own export wraps the body over several lines and carries
    // its own check words; it is still one unencrypted Ed25519 key.
    char* exported = nullptr;
    ASSERT_EQ(ssh_pki_export_privkey_base64(engine, nullptr, nullptr, nullptr, &exported), SSH_OK);
    auto parsed = Ed25519HostKey::fromOpenSSHPrivateKey(exported);
    ssh_string_free_char(exported);
    ssh_key_free(engine);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(*parsed == key);
}

TEST(Ed25519HostKey, RefusesWhatIsNotOneUnencryptedEd25519Key) {
    auto text = Ed25519HostKey::generate().openSSHPrivateKey();
    ssh_key rsa = nullptr;
    ASSERT_EQ(ssh_pki_generate(SSH_KEYTYPE_ECDSA_P256, 0, &rsa), SSH_OK);
    char* ecdsaText = nullptr;
    ASSERT_EQ(ssh_pki_export_privkey_base64(rsa, nullptr, nullptr, nullptr, &ecdsaText), SSH_OK);
    ssh_key encrypted = Ed25519HostKey::generate().makeEngineKey();
    char* encryptedText = nullptr;
    ASSERT_EQ(ssh_pki_export_privkey_base64(encrypted, "secret", nullptr, nullptr, &encryptedText), SSH_OK);

    std::string flipped = text;
    flipped[60] = flipped[60] == 'A' ? 'B' : 'A';  // a byte inside the base64 body
    for (const std::string& bad : {std::string(), std::string("not a key"), text.substr(0, text.size() / 2),
                                   flipped, std::string(ecdsaText), std::string(encryptedText)}) {
        EXPECT_FALSE(Ed25519HostKey::fromOpenSSHPrivateKey(bad)) << bad;
    }
    ssh_string_free_char(ecdsaText);
    ssh_string_free_char(encryptedText);
    ssh_key_free(rsa);
    ssh_key_free(encrypted);
}

TEST(HostKeyStore, CreatesOnceWithOwnerOnlyModeAndKeepsTheKey) {
    test::TempDir dir;
    const auto file = dir / HostKeyStore::kFileName;
    auto created = HostKeyStore::loadOrCreate(file);
    struct stat info{};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string stored = test::readFile(file);
    EXPECT_TRUE(HostKeyStore::loadOrCreate(file) == created);
    EXPECT_TRUE(HostKeyStore::loadOrCreate(file) == created);
    EXPECT_EQ(test::readFile(file), stored);  // reading never rewrites
}

struct DamagedKeyCase {
    const char* name;
    bool cutInHalf;       // a real key file cut short, as a crash mid-copy leaves it
    std::string content;  // otherwise the file holds this
    const char* cause;
};

class HostKeyStoreDamaged : public ::testing::TestWithParam<DamagedKeyCase> {};

// A key file that is there but unusable is never replaced silently: its text
// is kept aside under a name no start reads, and the log says so and why,
// before the new key takes the name.
TEST_P(HostKeyStoreDamaged, KeepsTheOldFileAsideAndSaysSo) {
    const auto& param = GetParam();
    test::LogCapture log;
    test::TempDir dir;
    const auto file = dir / HostKeyStore::kFileName;
    std::string damaged = param.content;
    if (param.cutInHalf) {
        const std::string whole = Ed25519HostKey::generate().openSSHPrivateKey();
        damaged = whole.substr(0, whole.size() / 2);
    }
    test::writeFile(file, damaged);

    auto key = HostKeyStore::loadOrCreate(file);
    auto reread = Ed25519HostKey::fromOpenSSHPrivateKey(test::readFile(file));
    ASSERT_TRUE(reread);
    EXPECT_TRUE(*reread == key);

    std::vector<std::filesystem::path> kept;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        if (entry.path().filename().string().rfind("host_ed25519.corrupt-", 0) == 0) kept.push_back(entry.path());
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(test::readFile(kept[0]), damaged);
    const std::string text = log.text();
    EXPECT_NE(text.find("SSH host key " + file.string() + " is unusable (" + param.cause + "); kept as " +
                        kept[0].filename().string()),
              std::string::npos)
        << text;
}

INSTANTIATE_TEST_SUITE_P(
    Damage, HostKeyStoreDamaged,
    ::testing::Values(
        DamagedKeyCase{"CutInHalf", true, "", "it is not one unencrypted Ed25519 private key"},
        DamagedKeyCase{"Empty", false, "", "it is empty"},
        DamagedKeyCase{"Garbage", false,
                       "-----BEGIN OPENSSH PRIVATE KEY-----\ngarbage\n-----END OPENSSH PRIVATE KEY-----\n",
                       "it is not one unencrypted Ed25519 private key"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostKeyStore, AnUnwritableFolderStillGivesAKeyForThisProcess) {
    test::TempDir dir;
    const auto file = dir / "missing-folder" / HostKeyStore::kFileName;
    auto first = HostKeyStore::loadOrCreate(file);
    auto second = HostKeyStore::loadOrCreate(file);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(first == second);
}

}  // namespace
}  // namespace velto
