#include "protocol/cloud/CloudAmbervaleRelease.hpp"

#include <gtest/gtest.h>

#include "CloudRecordChecks.hpp"
#include "protocol/cloud/VeltoLegal.hpp"

namespace velto {
namespace {

const char* kFullCloudAmbervaleRelease =
    R"({"id":"rel-412","version":"1.4.2","build":"412","sha256":"9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08",)"
    R"("size_bytes":52428800,"notes_en":"Faster sign-in.","notes_pt":"Login mais rápido.","filename":"VeltoMacAmbervale-1.4.2.zip",)"
    R"("is_latest":true,"published_at":"2025-03-04T05:06:07Z","download_url":"https://cdn.example.org/r/412.zip"})";

CloudAmbervaleRelease release() { return CloudAmbervaleRelease::fromJSON(parseJSON(kFullCloudAmbervaleRelease)); }

TEST(CloudAmbervaleRelease, KeyRules) {
    const std::vector<std::string> required{"id",       "version",  "build",     "sha256",      "size_bytes",
                                            "notes_en", "notes_pt", "filename", "is_latest", "published_at"};
    test::expectRoundTrip<CloudAmbervaleRelease>(kFullCloudAmbervaleRelease);
    test::expectRequiredKeys<CloudAmbervaleRelease>(kFullCloudAmbervaleRelease, required);
    test::expectOptionalKeys<CloudAmbervaleRelease>(kFullCloudAmbervaleRelease, {"download_url"});
    test::expectKeysMatchedExactly<CloudAmbervaleRelease>(kFullCloudAmbervaleRelease, required, {"download_url"});
}

TEST(CloudAmbervaleRelease, BuildNumber) {
    struct Case {
        const char* build;
        std::int64_t number;
    };
    const Case cases[] = {
        {"412", 412},
        {"+412", 412},
        {"-3", -3},
        {"042", 42},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"", 0},
        {"41a", 0},
        {"412 ", 0},
        {" 412", 0},
        {"+", 0},
        {"-", 0},
        {"+-3", 0},
        {"++3", 0},
        {"--3", 0},
        {"12345678901234567890", 0},
        {"4.1", 0},
        {"0x10", 0},
    };
    for (const Case& c : cases) {
        CloudAmbervaleRelease r = release();
        r.build = c.build;
        EXPECT_EQ(r.buildNumber(), c.number) << '"' << c.build << '"';
    }
}

TEST(CloudAmbervaleRelease, LocalizedNotes) {
    struct Case {
        std::optional<std::string> language;
        std::string notesEn;
        std::string notesPt;
        std::string shown;
    };
    const Case cases[] = {
        {"pt-BR", "  English text\n", "", "English text"},  // empty primary: the other language, trimmed
        {"PT", "English", "Português", "Português"},
        {"pt", "English", "\tPortuguês ", "Português"},
        {"en-US", " \n \n", "Português", ""},  // blanks are not empty: no fallback, then trimmed away
        {std::nullopt, "English", "Português", "English"},
        {std::nullopt, "", "Português", "Português"},
        {"de-DE", "English", "Português", "English"},
        {"en", "", "", ""},
    };
    for (const Case& c : cases) {
        CloudAmbervaleRelease r = release();
        r.notesEn = c.notesEn;
        r.notesPt = c.notesPt;
        EXPECT_EQ(r.localizedNotes(c.language), c.shown) << c.language.value_or("(none)");
    }
}

TEST(CloudAmbervaleRelease, ResolvedDownloadURL) {
    const std::string origin = VeltoLegal::webOrigin();
    const std::string page = origin + "/download/mac-ambervale";
    struct Case {
        std::optional<std::string> downloadUrl;
        std::string resolved;
    };
    const Case cases[] = {
        {"https://cdn.example.org/r/412.zip?sig=a%2Fb", "https://cdn.example.org/r/412.zip?sig=a%2Fb"},
        {"/downloads/VeltoMacAmbervale-1.4.2.zip", origin + "/downloads/VeltoMacAmbervale-1.4.2.zip"},
        {"downloads/VeltoMacAmbervale-1.4.2.zip", page},
        {"", page},
        {std::nullopt, page},
        {"/with space", page},  // not a URL on the origin either
    };
    for (const Case& c : cases) {
        CloudAmbervaleRelease r = release();
        r.downloadUrl = c.downloadUrl;
        EXPECT_EQ(r.resolvedDownloadURL(), c.resolved) << c.downloadUrl.value_or("(none)");
    }
}

TEST(CloudAmbervaleRelease, BothNotesAreRequiredEvenWhenEmpty) {
    Json json = parseJSON(kFullCloudAmbervaleRelease);
    json["notes_pt"] = "";
    EXPECT_EQ(CloudAmbervaleRelease::fromJSON(json).notesPt, "");
    json.erase("notes_pt");
    EXPECT_THROW(CloudAmbervaleRelease::fromJSON(json), DecodingError);
}

}  // namespace
}  // namespace velto
