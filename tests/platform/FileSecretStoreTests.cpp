#include "platform/FileSecretStore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/FakeSecretStore.hpp"
#include "support/TestSupport.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFileStoreMCP = "VeltoMacAmbervale.MCP";
constexpr const char* kCloud = "com.orrinvaldmark.VeltoMacAmbervale.cloud";

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(FileSecretStoreTests, SecretsSurviveARestartInAnOwnerOnlyFile) {
    test::TempDir dir;
    const fs::path file = dir / "secrets.json";
    {
        FileSecretStore store(file);
        store.write(kFileStoreMCP, "s1|BASE_URL", " https://api.example/v1 ");
        store.write(kFileStoreMCP, "s1|TOKEN", "abc");
        store.write(kFileStoreMCP, "s10|TOKEN", "other server");
        store.write(kCloud, "velto.cloud.accessToken", "tok\"en\\with\nodd \xC3\xA9 text");
        store.write(kFileStoreMCP, "s1|TOKEN", "replaced");
        store.remove(kFileStoreMCP, "s10|TOKEN");
        store.remove(kFileStoreMCP, "never-there");
    }
    EXPECT_EQ(test::modeOf(file), 0600u);

    FileSecretStore reopened(file);
    EXPECT_EQ(reopened.read(kFileStoreMCP, "s1|BASE_URL"), " https://api.example/v1 ");
    EXPECT_EQ(reopened.read(kFileStoreMCP, "s1|TOKEN"), "replaced");
    EXPECT_FALSE(reopened.read(kFileStoreMCP, "s10|TOKEN"));
    EXPECT_EQ(reopened.read(kCloud, "velto.cloud.accessToken"), "tok\"en\\with\nodd \xC3\xA9 text");
    EXPECT_EQ(sorted(reopened.accounts(kFileStoreMCP)), (std::vector<std::string>{"s1|BASE_URL", "s1|TOKEN"}));
    EXPECT_TRUE(reopened.accounts("unknown.service").empty());
    EXPECT_EQ(reopened.description(), file.string());
}

TEST(FileSecretStoreTests, SecretsThatAreNotTextAreRefusedRatherThanAltered) {
    test::TempDir dir;
    FileSecretStore store(dir / "secrets.json");
    EXPECT_THROW(store.write(kFileStoreMCP, "s1|KEY", std::string("\xff\x00\x01", 3)), SecretStoreError);
    EXPECT_FALSE(store.read(kFileStoreMCP, "s1|KEY"));
    store.write(kFileStoreMCP, "s1|KEY", std::string("with\0nul", 8));
    EXPECT_EQ(FileSecretStore(dir / "secrets.json").read(kFileStoreMCP, "s1|KEY"), std::string("with\0nul", 8));
}

TEST(FileSecretStoreTests, HandEditedEntriesOfTheWrongShapeReadAsAbsent) {
    test::TempDir dir;
    test::writeFile(dir / "secrets.json", R"({
        "VeltoMacAmbervale.MCP": {"s1|A": "ok", "s1|B": 42, "s1|C": null, "s1|D": ["x"]},
        "com.orrinvaldmark.VeltoMacAmbervale.cloud": "not an object"
    })");
    FileSecretStore store(dir / "secrets.json");
    EXPECT_EQ(store.read(kFileStoreMCP, "s1|A"), "ok");
    EXPECT_FALSE(store.read(kFileStoreMCP, "s1|B"));
    EXPECT_FALSE(store.read(kFileStoreMCP, "s1|C"));
    EXPECT_EQ(store.accounts(kFileStoreMCP), std::vector<std::string>{"s1|A"});
    EXPECT_FALSE(store.read(kCloud, "velto.cloud.email"));
    EXPECT_TRUE(store.accounts(kCloud).empty());

    // Writing into the malformed service makes it an object again.
    store.write(kCloud, "velto.cloud.email", "dev@example.com");
    EXPECT_EQ(FileSecretStore(dir / "secrets.json").read(kCloud, "velto.cloud.email"), "dev@example.com");
}

TEST(FileSecretStoreTests, ACorruptFileIsReportedWithoutItsContentAndReplacedOnTheNextWrite) {
    test::TempDir dir;
    const fs::path file = dir / "secrets.json";
    test::writeFile(file, R"({"VeltoMacAmbervale.MCP": {"s1|TOKEN": "hunter2-secret")");
    ::chmod(file.c_str(), 0644);
    std::vector<std::string> lines;
    FileSecretStore store(file, [&](std::string message, std::string category) {
        lines.push_back(category + ": " + message);
    });
    EXPECT_FALSE(store.read(kFileStoreMCP, "s1|TOKEN"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("auth: ", 0), 0u);
    EXPECT_EQ(lines[0].find("hunter2"), std::string::npos) << "a secret reached the log: " << lines[0];

    store.write(kFileStoreMCP, "s1|TOKEN", "fresh");
    EXPECT_EQ(FileSecretStore(file).read(kFileStoreMCP, "s1|TOKEN"), "fresh");
    // The old text may hold secrets: it is kept aside readable by the owner only.
    EXPECT_EQ(test::readFile(dir / "secrets.json.corrupt"), R"({"VeltoMacAmbervale.MCP": {"s1|TOKEN": "hunter2-secret")");
    EXPECT_EQ(test::modeOf(dir / "secrets.json.corrupt"), 0600u);
}

TEST(FileSecretStoreTests, AFailedWriteThrowsAndKeepsTheOldSecret) {
    test::TempDir dir;
    fs::create_directory(dir / "app");
    FileSecretStore store(dir / "app" / "secrets.json");
    store.write(kFileStoreMCP, "s1|TOKEN", "old-s3cret");
    fs::remove_all(dir / "app");
    EXPECT_THROW(store.write(kFileStoreMCP, "s1|TOKEN", "new"), SecretStoreError);
    EXPECT_EQ(store.read(kFileStoreMCP, "s1|TOKEN"), "old-s3cret");
    // The item stays, and the removal says so, naming the item, not the secret.
    try {
        store.remove(kFileStoreMCP, "s1|TOKEN");
        ADD_FAILURE() << "the removal answered success";
    } catch (const SecretStoreError& error) {
        EXPECT_NE(std::string(error.what()).find("s1|TOKEN"), std::string::npos) << error.what();
        EXPECT_EQ(std::string(error.what()).find("old-s3cret"), std::string::npos) << error.what();
    }
    EXPECT_EQ(store.read(kFileStoreMCP, "s1|TOKEN"), "old-s3cret");
}

TEST(FakeSecretStoreTests, KeepsSecretsPerServiceAndCanRefuseWrites) {
    FakeSecretStore store;
    store.write(kFileStoreMCP, "s1|A", "1");
    store.write(kCloud, "s1|A", "2");
    EXPECT_EQ(store.read(kFileStoreMCP, "s1|A"), "1");
    EXPECT_EQ(store.accounts(kCloud), std::vector<std::string>{"s1|A"});
    store.setFailsWrites(true);
    EXPECT_THROW(store.write(kFileStoreMCP, "s1|A", "3"), SecretStoreError);
    EXPECT_EQ(store.read(kFileStoreMCP, "s1|A"), "1");
}

}  // namespace
}  // namespace velto
