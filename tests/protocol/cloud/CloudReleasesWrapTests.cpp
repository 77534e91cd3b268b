#include "protocol/cloud/CloudReleasesWrap.hpp"

#include <gtest/gtest.h>

#include "protocol/wire/Error.hpp"

namespace velto {
namespace {

const char* kFeed =
    R"({"releases":[{"id":"r","version":"1.0","build":"1","sha256":"ab","size_bytes":1,"notes_en":"","notes_pt":"",)"
    R"("filename":"f.zip","is_latest":false,"published_at":"2025-01-01T00:00:00Z"}]})";

TEST(CloudReleasesWrap, NeedsTheReleasesArrayAndEveryReleaseWhole) {
    const CloudReleasesWrap feed = CloudReleasesWrap::fromJSON(parseJSON(kFeed));
    ASSERT_EQ(feed.releases.size(), 1u);
    EXPECT_EQ(feed.releases[0].id, "r");
    EXPECT_TRUE(CloudReleasesWrap::fromJSON(parseJSON(R"({"releases":[]})")).releases.empty());
    Json partial = parseJSON(kFeed);
    partial["releases"][0].erase("notes_pt");
    Json extra = parseJSON(kFeed);
    extra["releases"].push_back(1);
    for (const Json& input : {parseJSON("{}"), parseJSON(R"({"releases":null})"), partial, extra}) {
        EXPECT_THROW(CloudReleasesWrap::fromJSON(input), DecodingError) << input.dump();
    }
}

}  // namespace
}  // namespace velto
