#include "protocol/wire/AmbervalePathKind.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace velto {
namespace {

TEST(AmbervalePathKind, Table) {
    struct Row {
        AmbervalePathKind kind;
        const char* raw;
        const char* display;
        int priority;
    };
    const Row rows[] = {
        {AmbervalePathKind::lan, "lan", "LAN", 0},
        {AmbervalePathKind::tailscale, "tailscale", "Tailscale", 1},
        {AmbervalePathKind::publicWAN, "public", "Public", 2},
        {AmbervalePathKind::relay, "relay", "Relay", 3},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.raw);
        EXPECT_EQ(rawValue(row.kind), row.raw);
        EXPECT_EQ(displayName(row.kind), row.display);
        EXPECT_EQ(priority(row.kind), row.priority);
        EXPECT_EQ(isRelay(row.kind), row.kind == AmbervalePathKind::relay);
        EXPECT_EQ(kAmbervalePathKinds.toJSON(row.kind), Json(row.raw));
        EXPECT_EQ(kAmbervalePathKinds.fromJSON(Json(row.raw)), row.kind);
    }
}

TEST(AmbervalePathKind, ReadingIsExact) {
    for (const char* text : {"LAN", "Lan", "publicWAN", "Public", " lan", "lan ", "", "wan"}) {
        EXPECT_FALSE(parseAmbervalePathKind(text).has_value()) << text;
        EXPECT_THROW(kAmbervalePathKinds.fromJSON(Json(text)), DecodingError) << text;
    }
    EXPECT_THROW(kAmbervalePathKinds.fromJSON(Json(0)), DecodingError);
    EXPECT_THROW(kAmbervalePathKinds.fromJSON(Json()), DecodingError);
}

TEST(AmbervalePathKind, OrderAndFixedLists) {
    EXPECT_LT(AmbervalePathKind::lan, AmbervalePathKind::tailscale);
    EXPECT_LT(AmbervalePathKind::tailscale, AmbervalePathKind::publicWAN);
    EXPECT_LT(AmbervalePathKind::publicWAN, AmbervalePathKind::relay);
    EXPECT_EQ(kAmbervalePathKindAllCases, kAmbervalePathKinds.allCases());
    const std::array<AmbervalePathKind, 3> direct{AmbervalePathKind::lan, AmbervalePathKind::tailscale,
                                                  AmbervalePathKind::publicWAN};
    EXPECT_EQ(kAmbervalePathKindDirectKinds, direct);
}

TEST(AmbervalePathKind, HashesApartInASet) {
    std::unordered_set<AmbervalePathKind> kinds(kAmbervalePathKindAllCases.begin(), kAmbervalePathKindAllCases.end());
    kinds.insert(AmbervalePathKind::lan);
    EXPECT_EQ(kinds.size(), 4u);
}

}  // namespace
}  // namespace velto
