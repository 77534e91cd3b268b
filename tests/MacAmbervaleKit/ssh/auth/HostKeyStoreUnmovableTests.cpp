#include "MacAmbervaleKit/ssh/auth/HostKeyStore.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/LogCapture.hpp"
#include "support/TestSupport.hpp"

// Apart from the other host key tests: it skips where it runs as root, and a
// skip marks every suite of its source file as not run.
namespace velto {
namespace {

// A key the host may not move keeps its place: this run serves a key of its
// own and leaves the file for its owner to look at.
TEST(HostKeyStoreUnmovable, ADamagedKeyThatCannotBeMovedStaysAndIsNotOverwritten) {
    if (::geteuid() == 0) GTEST_SKIP() << "root moves files out of a read-only folder";
    test::LogCapture log;
    test::TempDir dir;
    const auto folder = dir / "keys";
    std::filesystem::create_directory(folder);
    const auto file = folder / HostKeyStore::kFileName;
    test::writeFile(file, "half");
    std::filesystem::permissions(folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    HostKeyStore::loadOrCreate(file);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    EXPECT_EQ(test::readFile(file), "half");
    EXPECT_NE(log.text().find("could not be kept aside"), std::string::npos);
}

}  // namespace
}  // namespace velto
