// Release archives whose entries are not plain files, folders or links: a
// device, a socket or a FIFO in a zip, and hard links, FIFOs and devices in
// a tar. None of them may be created, and nothing may be written beside
// the payload folder.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <set>

#include "MacAmbervaleKit/runtime/AmbervaleUpdateArchive.hpp"
#include "MacAmbervaleKit/runtime/IAmbervaleUpdater.hpp"
#include "MacAmbervaleKit/runtime/ReleaseArchiveWriter.hpp"
#include "platform/ProcessRunner.hpp"
#include "support/TestSupport.hpp"

namespace velto::test {
namespace {

namespace fs = std::filesystem;

// libarchive's zip writer refuses every type but files, folders and links,
// so special entries are written by python's zipfile, which stores any Unix
// mode in the entry's external attributes as unzip tools read it.
constexpr const char* kSpecialZip = R"PY(
import sys, zipfile
path, name, mode = sys.argv[1], sys.argv[2], int(sys.argv[3])
with zipfile.ZipFile(path, "w") as archive:
    archive.writestr("VeltoMacAmbervale.app/bin/VeltoMacAmbervale", "#!/bin/sh\n")
    entry = zipfile.ZipInfo(name)
    entry.create_system = 3
    entry.external_attr = mode << 16
    archive.writestr(entry, b"")
)PY";

void writeSpecialZip(const fs::path& path, const std::string& name, mode_t mode) {
    const auto result = ProcessRunner::shared().run(
        {.argv = {"/usr/bin/python3", "-c", kSpecialZip, path.string(), name, std::to_string(mode)}});
    ASSERT_TRUE(result.succeeded()) << result.standardError;
}

// Zip has no hard-link entry; a tar can carry one, and FIFOs and devices.
ArchiveEntry tarEntry(std::string path, unsigned type, std::string hardlink = {}) {
    ArchiveEntry entry(std::move(path), type);
    entry.hardlink = std::move(hardlink);
    return entry;
}

// Every path below root with its type, so a later listing shows anything
// that appeared or changed kind.
std::set<std::pair<std::string, int>> tree(const fs::path& root) {
    std::set<std::pair<std::string, int>> found;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        found.emplace(item.path().lexically_relative(root).string(), static_cast<int>(item.symlink_status().type()));
    }
    return found;
}

bool holdsSpecialFile(const fs::path& root) {
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        const auto type = item.symlink_status().type();
        if (type != fs::file_type::regular && type != fs::file_type::directory) return true;
    }
    return false;
}

class AmbervaleUpdateArchiveSpecialTest : public ::testing::Test {
protected:
    AmbervaleUpdateArchiveSpecialTest() {
        fs::create_directories(updates);
        fs::create_directory(payload);
        // Targets an escaping entry could reach: beside the payload and above it.
        writeFile(dir / "outside", "kept");
        writeFile(updates / "beside", "kept");
    }

    // Extracts the archive and answers the refusal's text, "" when it was taken.
    std::string extract(const fs::path& archivePath) {
        try {
            AmbervaleUpdateArchive::extract(archivePath, payload);
            return "";
        } catch (const IAmbervaleUpdater::UpdateError& error) {
            return error.what();
        }
    }

    TempDir dir;
    fs::path updates = dir / "Updates";
    fs::path payload = updates / "payload-7";
};

TEST_F(AmbervaleUpdateArchiveSpecialTest, DevicesAndSocketsInAZipAreRefusedBeforeAnythingIsMade) {
    const std::vector<std::pair<std::string, mode_t>> cases{
        {"character device", S_IFCHR | 0644}, {"block device", S_IFBLK | 0644}, {"socket", S_IFSOCK | 0644}};
    for (const auto& [name, mode] : cases) {
        fs::remove_all(payload);
        fs::create_directory(payload);
        const fs::path zip = updates / "special.zip";
        writeSpecialZip(zip, "VeltoMacAmbervale.app/bin/special", mode);
        const auto before = tree(dir.path());
        const std::string refusal = extract(zip);
        EXPECT_NE(refusal.find("tipo de arquivo especial (VeltoMacAmbervale.app/bin/special)"), std::string::npos)
            << name << ": " << refusal;
        EXPECT_FALSE(fs::exists(fs::symlink_status(payload / "VeltoMacAmbervale.app/bin/special"))) << name;
        EXPECT_FALSE(holdsSpecialFile(dir.path())) << name;
        auto after = tree(dir.path());
        std::erase_if(after, [](const auto& item) { return item.first.starts_with("Updates/payload-7/"); });
        EXPECT_EQ(after, before) << name;
    }
}

TEST_F(AmbervaleUpdateArchiveSpecialTest, AFifoInAZipNeverBecomesAFifo) {
    // libarchive reads a zip entry with FIFO mode bits as a regular file, so
    // the most it can become is an empty file inside the payload.
    const fs::path zip = updates / "fifo.zip";
    writeSpecialZip(zip, "VeltoMacAmbervale.app/bin/pipe", S_IFIFO | 0644);
    const auto before = tree(dir.path());
    const std::string refusal = extract(zip);
    const fs::path entry = payload / "VeltoMacAmbervale.app/bin/pipe";
    if (refusal.empty()) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(entry)));
        EXPECT_EQ(fs::file_size(entry), 0u);
    } else {
        EXPECT_NE(refusal.find("tipo de arquivo especial"), std::string::npos) << refusal;
    }
    EXPECT_FALSE(holdsSpecialFile(dir.path()));
    auto after = tree(dir.path());
    std::erase_if(after, [](const auto& item) { return item.first.starts_with("Updates/payload-7/"); });
    EXPECT_EQ(after, before);
}

TEST_F(AmbervaleUpdateArchiveSpecialTest, TarArchivesWithHardLinksFifosOrDevicesAreNotRead) {
    // The reader takes zip alone: a release in any other form is refused
    // whole, before its first entry is written.
    const std::vector<std::pair<std::string, std::vector<ArchiveEntry>>> cases{
        {"hard link out", {tarEntry("VeltoMacAmbervale.app/outside", AE_IFREG, "../../../outside")}},
        {"hard link absolute", {tarEntry("VeltoMacAmbervale.app/outside", AE_IFREG, dir.path().string() + "/outside")}},
        {"hard link inside",
         {tarEntry("VeltoMacAmbervale.app/a", AE_IFREG),
          tarEntry("VeltoMacAmbervale.app/b", AE_IFREG, "VeltoMacAmbervale.app/a")}},
        {"fifo", {tarEntry("VeltoMacAmbervale.app/pipe", AE_IFIFO)}},
        {"character device", {tarEntry("VeltoMacAmbervale.app/null", AE_IFCHR)}},
    };
    for (const auto& [name, entries] : cases) {
        const fs::path tar = updates / "release.tar";
        writeArchive(tar, ArchiveFormat::tar, entries);
        const auto before = tree(dir.path());
        const std::string refusal = extract(tar);
        EXPECT_TRUE(refusal.starts_with("Falha ao instalar: o pacote não pôde ser aberto"))
            << name << ": " << refusal;
        EXPECT_TRUE(fs::is_empty(payload)) << name;
        EXPECT_EQ(tree(dir.path()), before) << name;
        EXPECT_EQ(readFile(dir / "outside"), "kept") << name;
    }
}

}  // namespace
}  // namespace velto::test
