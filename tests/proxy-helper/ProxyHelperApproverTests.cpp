#include "proxy-helper/ProxyHelperApprover.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "protocol/proxy/VeltoProxyHelperConstants.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;
namespace C = VeltoProxyHelperConstants;

// The approval as root, on a tmpfs over /mnt in a mount namespace of this
// test's own: the folders from / down are root's alone, as on an installed
// system, and nothing written here is seen outside.
class ProxyHelperApproverTest : public ::testing::Test {
protected:
    static constexpr uid_t kUser = 4242;
    const fs::path top = "/mnt";
    const fs::path bundle = top / "VeltoMacAmbervale.app";
    const fs::path secret = top / "shadow";
    const fs::path installed = top / "installed";

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the bundle must be root's, and a mount namespace";
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            GTEST_SKIP() << "no private mount namespace here: " << std::strerror(errno);
        if (::mount("tmpfs", top.c_str(), "tmpfs", 0, "mode=0755") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs over /mnt: " << std::strerror(errno);
        mounted_ = true;
        write(secret, "root:$y$secret-hash:19000:0:99999:7:::\n", 0600);
        fs::create_directories(installed / "units");
    }
    void TearDown() override {
        if (mounted_) ::umount2(top.c_str(), MNT_DETACH);
    }

    static void write(const fs::path& path, const std::string& text, mode_t mode) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // A root-owned bundle as the package lays it out; `version` marks its files.
    void makeBundle(const std::string& version) {
        fs::remove_all(bundle);
        for (const char* name : {C::helperName, C::networksetupName, C::scutilName})
            write(bundle / C::bundleHelperFolder / name, std::string(name) + " " + version + "\n", 0755);
        for (const char* name : {C::socketUnitName, C::serviceUnitName})
            write(bundle / C::bundleUnitFolder / name, "# " + version + "\nExecStart=@HELPER@\n", 0644);
    }

    ProxyHelperApprover approver() const {
        return ProxyHelperApprover({bundle / C::bundleHelperFolder, bundle / C::bundleUnitFolder, installed / "libexec",
                                    installed / "units", installed / "etc" / "proxy-helper.conf", top / "unused.sock"});
    }

    // Every file below `installed`, temporary ones included: content, mode, owner.
    std::map<fs::path, std::tuple<std::string, mode_t, uid_t>> snapshot() const {
        std::map<fs::path, std::tuple<std::string, mode_t, uid_t>> files;
        for (const auto& entry : fs::recursive_directory_iterator(installed)) {
            struct stat st {};
            ::lstat(entry.path().c_str(), &st);
            files[entry.path()] = {entry.is_regular_file() ? read(entry.path()) : "", st.st_mode, st.st_uid};
        }
        return files;
    }

    bool mounted_ = false;
};

TEST_F(ProxyHelperApproverTest, OnlyFilesRootAloneCouldHaveChangedAreInstalled) {
    const fs::path scutil = bundle / C::bundleHelperFolder / C::scutilName;
    const fs::path socketUnit = bundle / C::bundleUnitFolder / C::socketUnitName;

    // A root-owned bundle installs: the programs, the units pointed at the copy, the account.
    makeBundle("v1");
    approver().install(kUser);
    for (const char* name : {C::helperName, C::networksetupName, C::scutilName}) {
        const fs::path copy = installed / "libexec" / name;
        EXPECT_EQ(read(copy), std::string(name) + " v1\n");
        struct stat st {};
        ASSERT_EQ(::lstat(copy.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == 0755) << name;
    }
    EXPECT_EQ(read(installed / "units" / C::serviceUnitName),
              "# v1\nExecStart=" + (installed / "libexec" / C::helperName).string() + "\n");
    EXPECT_NE(read(installed / "etc" / "proxy-helper.conf").find("allow-uid 4242\n"), std::string::npos);
    const auto approved = snapshot();

    struct Case {
        std::string name;
        std::function<void()> change;
        fs::path named;  // the path the refusal names
        std::function<void(const fs::path&)> afterCheck = {};
    };
    const std::vector<Case> cases{
        {"a linked source file", [&] { fs::remove(scutil), fs::create_symlink(secret, scutil); }, scutil},
        {"a source file another account owns", [&] { ASSERT_EQ(::chown(scutil.c_str(), kUser, kUser), 0); }, scutil},
        {"a group-writable source file", [&] { fs::permissions(scutil, fs::perms::group_write, fs::perm_options::add); },
         scutil},
        {"a FIFO in place of a unit", [&] { fs::remove(socketUnit), ::mkfifo(socketUnit.c_str(), 0644); }, socketUnit},
        {"a group-writable folder on the way",
         [&] { fs::permissions(bundle, fs::perms::group_write, fs::perm_options::add); }, bundle},
        {"a folder on the way another account owns",
         [&] { ASSERT_EQ(::chown((bundle / "lib").c_str(), kUser, kUser), 0); }, bundle / "lib"},
        {"a linked folder on the way",
         [&] {
             fs::rename(bundle / "libexec", top / "libexec-elsewhere");
             fs::create_directory_symlink(top / "libexec-elsewhere", bundle / "libexec");
         },
         bundle / "libexec"},
        // The name is pointed at other bytes after its file was checked:
        // what was checked is not what the bundle holds, so nothing is.
        {"a file swapped between check and copy", [] {}, scutil,
         [&](const fs::path& checked) {
             if (checked != scutil) return;
             write(top / "swapped", read(secret), 0755);
             fs::rename(top / "swapped", scutil);
         }},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        makeBundle("v2");
        each.change();
        auto refusing = approver();
        refusing.setAfterSourceChecked(each.afterCheck);
        try {
            refusing.install(kUser + 1);
            ADD_FAILURE() << "approved";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()).rfind(each.named.string() + " ", 0), 0u) << error.what();
        }
        EXPECT_EQ(snapshot(), approved);
    }

    // The same bundle made whole again installs over the first approval.
    makeBundle("v2");
    approver().install(kUser + 1);
    EXPECT_EQ(read(installed / "libexec" / C::scutilName), std::string(C::scutilName) + " v2\n");
    EXPECT_NE(read(installed / "etc" / "proxy-helper.conf").find("allow-uid 4243\n"), std::string::npos);
}

}  // namespace
}  // namespace velto
