#include "protocol/wire/AmbervaleMediaCodec.hpp"

#include <gtest/gtest.h>

namespace velto {
namespace {

TEST(AmbervaleMediaCodec, CasesAndRawTexts) {
    EXPECT_EQ(kAmbervaleMediaCodecs.allCases(), (std::array<AmbervaleMediaCodec, 2>{AmbervaleMediaCodec::jpeg,
                                                                                    AmbervaleMediaCodec::h264}));
    EXPECT_EQ(rawValue(AmbervaleMediaCodec::jpeg), "jpeg");
    EXPECT_EQ(rawValue(AmbervaleMediaCodec::h264), "h264");
    EXPECT_EQ(parseAmbervaleMediaCodec("h264"), AmbervaleMediaCodec::h264);
    for (const char* text : {"H264", "H.264", "h.264", "JPEG", "jpg", "", " h264"}) {
        EXPECT_FALSE(parseAmbervaleMediaCodec(text)) << text;
    }
}

TEST(AmbervaleMediaCodec, JSONForm) {
    EXPECT_EQ(kAmbervaleMediaCodecs.fromJSON(parseJSON(R"("jpeg")")), AmbervaleMediaCodec::jpeg);
    EXPECT_EQ(writeCompactJSON(kAmbervaleMediaCodecs.toJSON(AmbervaleMediaCodec::h264)), R"("h264")");
    for (const char* text : {R"("H264")", R"("vp8")", "1", "null", R"(["h264"])"}) {
        EXPECT_THROW(kAmbervaleMediaCodecs.fromJSON(parseJSON(text)), DecodingError) << text;
    }
}

}  // namespace
}  // namespace velto
