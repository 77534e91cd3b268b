#include "MacAmbervaleKit/ssh/sftp/SFTPTeamRoots.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/FakeTeamIsolation.hpp"
#include "support/ScratchDir.hpp"
#include "MacAmbervaleKit/ssh/sftp/SFTPError.hpp"
#include "support/TestSupport.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;

const std::string kTeammateID = "0a1b2c3d-1111-2222-3333-444455556666";
const std::string kTeammateUser = "u_" + kTeammateID;

class SFTPTeamRootsTest : public ::testing::Test {
protected:
    void SetUp() override {
        projects = dir.path() / "Projects";
        fs::create_directories(projects);
        isolation = std::make_shared<test::FakeTeamIsolation>(dir.path() / "Tenants");
        provider = SFTPTeamRoots::provider(isolation, projects);
    }

    std::string refusal(const LocalSFTPDelegate::User& user) {
        try {
            provider(user);
        } catch (const Error& error) {
            return error.what();
        }
        return "";
    }

    test::ScratchDir dir;
    fs::path projects;
    std::shared_ptr<test::FakeTeamIsolation> isolation;
    LocalSFTPDelegate::RootsProvider provider;
};

TEST_F(SFTPTeamRootsTest, OffTheRootsAreTheProjectsRootAndTheSystemTemporaryFolder) {
    PathJailRoots roots = provider(std::string("velto"));
    EXPECT_FALSE(roots.isolationArmed);
    EXPECT_EQ(roots.allowedRoots(), (std::vector<fs::path>{projects, "/tmp"}));
}

TEST_F(SFTPTeamRootsTest, ArmedATeammateWorksInItsOwnFolders) {
    isolation->setArmed(true);
    isolation->admit(kTeammateID);
    PathJailRoots roots = provider(kTeammateUser);
    EXPECT_TRUE(roots.isolationArmed);
    fs::path teammate = isolation->projectsOf(kTeammateID);
    EXPECT_EQ(roots.allowedRoots(), (std::vector<fs::path>{teammate, teammate.parent_path() / "tmp"}));

    fs::create_directories(teammate.parent_path() / "tmp");
    test::writeFile(projects / "host-file", "host");
    LocalSFTPDelegate delegate(projects, provider, [](const std::string&) {});
    delegate.mkdir("/work", {}, kTeammateUser);
    delegate.mkdir("/tmp/scratch", {}, kTeammateUser);
    EXPECT_TRUE(fs::is_directory(teammate / "work"));
    EXPECT_TRUE(fs::is_directory(teammate.parent_path() / "tmp" / "scratch"));
    EXPECT_EQ(delegate.realpath("/tmp/scratch", kTeammateUser).filename, "/tmp/scratch");
    EXPECT_THROW(delegate.stat((projects / "host-file").string(), kTeammateUser), SFTPError);
}

TEST_F(SFTPTeamRootsTest, ArmedTheTeamsSharedFolderIsServedThroughTheSharedLink) {
    const fs::path shared = dir.path() / "TeamShared" / "org";
    fs::create_directories(shared);
    isolation->setTeamSharedRoot(shared);
    isolation->setArmed(true);
    isolation->admit(kTeammateID);
    const fs::path teammate = isolation->projectsOf(kTeammateID);
    fs::create_directories(teammate);
    fs::create_symlink(shared, teammate / "Shared");

    EXPECT_EQ(provider(kTeammateUser).allowedRoots(),
              (std::vector<fs::path>{teammate, teammate.parent_path() / "tmp", shared}));
    LocalSFTPDelegate delegate(projects, provider, [](const std::string&) {});
    delegate.mkdir("/Shared/drop", {}, kTeammateUser);
    EXPECT_TRUE(fs::is_directory(shared / "drop"));
}

TEST_F(SFTPTeamRootsTest, ArmedOtherUsersAreRefusedWithTheIsolationsMessage) {
    isolation->setArmed(true);
    EXPECT_EQ(refusal(std::string("velto")), "ticket required: use Team SSH user u_<id>");
    EXPECT_EQ(refusal(std::nullopt), "ticket required: use Team SSH user u_<id>");
    EXPECT_EQ(refusal(kTeammateUser), "ticket required before files/shell");
}

}  // namespace
}  // namespace velto
