#include "MacAmbervaleKit/isolation/TenantFolder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/TestSupport.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;

// Not this process, not root: who a teammate's processes run as.
constexpr uid_t kAccount = 65534;
constexpr gid_t kAccountGroup = 65534;

uid_t ownerOf(const fs::path& path) {
    struct stat info{};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_uid : static_cast<uid_t>(-1);
}

void write(const fs::path& file) { std::ofstream(file) << "x"; }

// What the host made in a teammate's folder before the teammate's tools ran
// as the teammate's account is handed to that account; nothing a name there
// leads to besides is.
TEST(TenantFolderTests, HandsOverWhatTheHostMadeButNoLinkAndNoSecondName) {
    if (::geteuid() != 0) GTEST_SKIP() << "handing a file to another account takes root";
    const test::TempDir dir;
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(outside);
    write(outside / "linked");
    write(outside / "named-twice");
    const fs::path tenant = dir.path() / "tenant";
    const fs::path keychain = tenant / "Signing" / "signing.keychain-db";
    fs::create_directories(keychain);
    write(keychain / "cert9.db");
    write(keychain / "key4.db");
    fs::create_symlink(outside / "linked", keychain / "link");
    fs::create_hard_link(outside / "named-twice", keychain / "second-name");
    write(tenant / "Signing" / "key.p8");
    fs::create_symlink(outside, tenant / "Signing" / "planted");
    fs::create_directories(tenant / "Signing" / "theirs");
    write(tenant / "Signing" / "theirs" / "host-file");
    ASSERT_EQ(::chown((tenant / "Signing" / "theirs").c_str(), kAccount, kAccountGroup), 0);

    const TenantFolder signing = TenantFolder::make(tenant, "Signing");
    EXPECT_TRUE(signing.handOver("signing.keychain-db", kAccount, kAccountGroup));
    EXPECT_TRUE(signing.handOver("key.p8", kAccount, kAccountGroup));
    EXPECT_FALSE(signing.handOver("planted", kAccount, kAccountGroup)) << "a link is not followed";
    EXPECT_FALSE(signing.handOver("theirs", kAccount, kAccountGroup)) << "not the host's: not looked into";
    EXPECT_FALSE(signing.handOver("missing", kAccount, kAccountGroup));

    for (const fs::path& handed : {keychain, keychain / "cert9.db", keychain / "key4.db", tenant / "Signing" / "key.p8"}) {
        EXPECT_EQ(ownerOf(handed), kAccount) << handed;
    }
    for (const fs::path& kept : {keychain / "link", outside / "linked", outside / "named-twice", outside,
                                 tenant / "Signing" / "planted", tenant / "Signing" / "theirs" / "host-file"}) {
        EXPECT_EQ(ownerOf(kept), 0u) << kept;
    }
    EXPECT_FALSE(signing.handOver("signing.keychain-db", kAccount, kAccountGroup)) << "once is enough";
}

}  // namespace
}  // namespace velto
