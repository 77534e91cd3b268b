#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>

#include "protocol/cloud/CloudEngineFixture.hpp"
#include "protocol/cloud/SHA256Digest.hpp"
#include "support/ScratchDir.hpp"

namespace velto::test {
namespace {

using APIErrorKind = CloudAPIError::Kind;

std::string hexOf(const std::string& bytes) {
    std::string out;
    char pair[3];
    for (unsigned char c : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", c);
        out += pair;
    }
    return out;
}

std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

std::set<std::string> names(const std::filesystem::path& folder) {
    std::set<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) out.insert(entry.path().filename());
    return out;
}

class VeltoCloudClientDownloadTests : public CloudEngineFixture {
protected:
    // A release of `bytes` served at /downloads/<name> by the stand-in.
    CloudAmbervaleRelease serve(const std::string& name, const std::string& bytes, const char* listener = "tls") {
        standIn.command({{"op", "file"}, {"name", name}, {"body_hex", hexOf(bytes)}});
        CloudAmbervaleRelease release;
        release.version = "1.2.3";
        release.sha256 = SHA256Digest::hex(bytes);
        release.downloadUrl = standIn.url(listener) + "/downloads/" + name;
        return release;
    }

    std::filesystem::path download(const CloudAmbervaleRelease& release) {
        return run(client->downloadRelease(release, folder.path()));
    }

    ScratchDir scratch;
    ScratchDir folder;
};

TEST_F(VeltoCloudClientDownloadTests, AMatchingArchiveReplacesTheOlderOneAsAPrivateFile) {
    CloudAmbervaleRelease release = serve("a.zip", std::string("PK\x03\x04 archive \x00\xff", 16));
    // Capitals and a line break, as the checksum may be published.
    for (char& c : release.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    release.sha256 += "\n";
    const auto older = folder.path() / "VeltoMacAmbervale-1.2.3.zip";
    std::ofstream(older) << "older";

    EXPECT_EQ(download(release), older);
    EXPECT_EQ(contents(older), std::string("PK\x03\x04 archive \x00\xff", 16));
    struct stat info {};
    ASSERT_EQ(::stat(older.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(names(folder.path()), std::set<std::string>{"VeltoMacAmbervale-1.2.3.zip"});
    const Json log = standIn.requestsTo("GET", "/downloads/a.zip");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["problems"], Json::array());  // no token, no header of the API's but User-Agent
}

TEST_F(VeltoCloudClientDownloadTests, AChecksumMismatchLeavesTheOlderArchiveUntouched) {
    CloudAmbervaleRelease release = serve("b.zip", "tampered");
    release.sha256 = SHA256Digest::hex("genuine");
    release.filename = "Velto-2.zip";
    std::ofstream(folder.path() / "Velto-2.zip") << "older";

    const CloudAPIError error = failure(client->downloadRelease(release, folder.path()));
    EXPECT_EQ(error.kind(), APIErrorKind::checksumMismatch);
    EXPECT_EQ(contents(folder.path() / "Velto-2.zip"), "older");
    EXPECT_EQ(names(folder.path()), std::set<std::string>{"Velto-2.zip"});  // no temporary file left
}

TEST_F(VeltoCloudClientDownloadTests, AFileNameThatIsNoPlainNameWritesNothingOutsideTheFolder) {
    const auto inner = scratch.path() / "inner";
    std::filesystem::create_directory(inner);
    CloudAmbervaleRelease release = serve("c.zip", "archive");
    release.filename = "../x";
    EXPECT_EQ(run(client->downloadRelease(release, inner)), inner / "VeltoMacAmbervale-1.2.3.zip");
    EXPECT_EQ(names(scratch.path()), std::set<std::string>{"inner"});
    EXPECT_EQ(names(inner), std::set<std::string>{"VeltoMacAmbervale-1.2.3.zip"});
}

TEST(VeltoCloudClientReleaseFileName, OnlyOnePlainComponentIsUsed) {
    const std::string longest(128, 'a');
    const struct {
        std::string filename, version, expected;
    } cases[] = {
        {"Velto-2.0_b.zip", "2.0", "Velto-2.0_b.zip"},
        {longest, "1", longest},
        {longest + "a", "1", "VeltoMacAmbervale-1.zip"},
        {"", "1.2.3", "VeltoMacAmbervale-1.2.3.zip"},
        {"../x", "1", "VeltoMacAmbervale-1.zip"},
        {"a/b.zip", "1", "VeltoMacAmbervale-1.zip"},
        {".hidden", "1", "VeltoMacAmbervale-1.zip"},
        {"..", "1", "VeltoMacAmbervale-1.zip"},
        {"-rf", "1", "VeltoMacAmbervale-1.zip"},
        {"a b.zip", "1", "VeltoMacAmbervale-1.zip"},
        {"x.zip\n", "1", "VeltoMacAmbervale-1.zip"},
        {"", "1/../../evil", "VeltoMacAmbervale-update.zip"},
        {"", std::string(120, '9'), "VeltoMacAmbervale-update.zip"},
    };
    for (const auto& c : cases) {
        CloudAmbervaleRelease release;
        release.filename = c.filename;
        release.version = c.version;
        EXPECT_EQ(VeltoCloudClient::releaseFileName(release), c.expected) << c.filename << " " << c.version;
    }
}

TEST_F(VeltoCloudClientDownloadTests, AnHTTPRedirectHopToAnotherHostIsRefused) {
    CloudAmbervaleRelease release = serve("d.zip", "archive", "plain");
    standIn.script("GET /downloads/d.zip",
                   Json::array({{{"status", 302}, {"headers", {{"Location", "http://downloads.example.org/d.zip"}}}}}));
    std::ofstream(folder.path() / "VeltoMacAmbervale-1.2.3.zip") << "older";

    EXPECT_EQ(failure(client->downloadRelease(release, folder.path())).kind(), APIErrorKind::insecureURL);
    EXPECT_EQ(contents(folder.path() / "VeltoMacAmbervale-1.2.3.zip"), "older");
    EXPECT_EQ(names(folder.path()), std::set<std::string>{"VeltoMacAmbervale-1.2.3.zip"});

    // A hop that stays on this machine is followed, and only the final body is kept.
    standIn.script("GET /downloads/d.zip",
                   Json::array({{{"status", 302}, {"headers", {{"Location", "/downloads/d.zip"}}}, {"body", "moved"}}}));
    EXPECT_EQ(contents(download(release)), "archive");
}

TEST_F(VeltoCloudClientDownloadTests, TheDownloadFailsAsItsStepsSay) {
    CloudAmbervaleRelease missing = serve("e.zip", "archive");
    missing.downloadUrl = standIn.url() + "/downloads/absent.zip";
    const CloudAPIError notFound = failure(client->downloadRelease(missing, folder.path()));
    EXPECT_EQ(notFound.kind(), APIErrorKind::http);
    EXPECT_STREQ(notFound.what(), "Cloud error (404): release download");

    CloudAmbervaleRelease unsigned_ = serve("e.zip", "archive");
    unsigned_.sha256 = " \n";
    EXPECT_EQ(failure(client->downloadRelease(unsigned_, folder.path())).kind(), APIErrorKind::decoding);
    CloudAmbervaleRelease noAddress = unsigned_;
    noAddress.downloadUrl.reset();
    EXPECT_EQ(failure(client->downloadRelease(noAddress, folder.path())).kind(), APIErrorKind::notConfigured);
    CloudAmbervaleRelease insecure = serve("e.zip", "archive");
    insecure.downloadUrl = "http://downloads.example.org/e.zip";
    EXPECT_EQ(failure(client->downloadRelease(insecure, folder.path())).kind(), APIErrorKind::insecureURL);
    EXPECT_TRUE(standIn.requestsTo("GET", "/downloads/e.zip").empty());
    EXPECT_TRUE(names(folder.path()).empty());
}

TEST(VeltoCloudClientReleaseDownloadURL, APathIsTakenOnTheBuiltInOrigin) {
    const std::string origin = VeltoCloudClient::defaultBaseURL;
    EXPECT_EQ(VeltoCloudClient::releaseDownloadURL("/downloads/x.zip"), origin + "/downloads/x.zip");
    EXPECT_EQ(VeltoCloudClient::releaseDownloadURL("https://cdn.example.org/a.zip"), "https://cdn.example.org/a.zip");
    EXPECT_EQ(VeltoCloudClient::releaseDownloadURL("http://127.0.0.1:9/a.zip"), "http://127.0.0.1:9/a.zip");
    EXPECT_EQ(VeltoCloudClient::releaseDownloadURL("https://"), std::nullopt);
}

}  // namespace
}  // namespace velto::test
