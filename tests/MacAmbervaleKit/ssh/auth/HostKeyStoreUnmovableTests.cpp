#include "MacAmbervaleKit/ssh/auth/HostKeyStore.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/LogCapture.hpp"
#include "support/ReadOnlyFolder.hpp"
#include "support/TestSupport.hpp"

// Apart from the other host key tests: it skips where no folder can be made
// read-only (root without a mount namespace of its own), and a skip marks
// every suite of its source file as not run.
namespace velto {
namespace {

// A key the host may not move keeps its place: this run serves a key of its
// own and leaves the file for its owner to look at.
TEST(HostKeyStoreUnmovable, ADamagedKeyThatCannotBeMovedStaysAndIsNotOverwritten) {
    test::LogCapture log;
    test::TempDir dir;
    const auto folder = dir / "keys";
    std::filesystem::create_directory(folder);
    const auto file = folder / HostKeyStore::kFileName;
    test::writeFile(file, "half");
    int refused = 0;
    const std::string why = test::whileReadOnly(folder, [&](int refusal) {
        refused = refusal;
        HostKeyStore::loadOrCreate(file);
    });
    if (!why.empty()) GTEST_SKIP() << "no read-only folder here: " << why;
    EXPECT_EQ(test::readFile(file), "half");
    std::vector<std::filesystem::path> entries(std::filesystem::directory_iterator(folder), {});
    EXPECT_EQ(entries, std::vector<std::filesystem::path>{file}) << "nothing but the damaged key is there";
    const std::string text = log.text();
    EXPECT_NE(text.find("could not be kept aside as host_ed25519.corrupt-"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("(") + std::strerror(refused) + "); it is left as it is"), std::string::npos)
        << text;
}

}  // namespace
}  // namespace velto
