#include <gtest/gtest.h>

#include "protocol/wire/JSONDate.hpp"

namespace velto {
namespace {

Date unix(std::int64_t seconds) { return Date(std::chrono::seconds(seconds)); }

TEST(JSONDate, FormatsUTCWholeSeconds) {
    EXPECT_EQ(formatISO8601(unix(0)), "1970-01-01T00:00:00Z");
    EXPECT_EQ(formatISO8601(unix(978307200)), "2001-01-01T00:00:00Z");
    EXPECT_EQ(formatISO8601(unix(951782400)), "2000-02-29T00:00:00Z");
    EXPECT_EQ(formatISO8601(unix(1797169593) + std::chrono::milliseconds(999)), "2026-12-13T13:46:33Z");
    EXPECT_EQ(formatISO8601(unix(-1)), "1969-12-31T23:59:59Z");
}

TEST(JSONDate, ParsesInternetDateTimes) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> unixSeconds;
    };
    const Case cases[] = {
        {"2026-12-13T13:46:33Z", 1797169593},
        {"2026-12-13T14:46:33+01:00", 1797169593},
        {"2026-12-13T10:16:33-03:30", 1797169593},
        {"2000-02-29T00:00:00Z", 951782400},
        {"2001-02-29T00:00:00Z", std::nullopt},
        {"2026-13-01T00:00:00Z", std::nullopt},
        {"2026-12-13T24:00:00Z", std::nullopt},
        {"2026-12-13T13:46:33", std::nullopt},
        {"2026-12-13 13:46:33Z", std::nullopt},
        {"2026-12-13T13:46:33.5Z", std::nullopt},
        {"2026-12-13T13:46:33+0100", std::nullopt},
        {"", std::nullopt},
        {"2026-1a-13T13:46:33Z", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = parseISO8601(c.text);
        if (c.unixSeconds) {
            ASSERT_TRUE(parsed) << c.text;
            EXPECT_EQ(*parsed, unix(*c.unixSeconds)) << c.text;
        } else {
            EXPECT_FALSE(parsed) << c.text;
        }
    }
}

TEST(JSONDate, SecondsSince2001) {
    EXPECT_EQ(secondsSince2001(unix(978307200)), 0.0);
    EXPECT_EQ(secondsSince2001(unix(978307200 + 100)), 100.0);
    EXPECT_EQ(secondsSince2001(unix(0)), -978307200.0);
    EXPECT_EQ(dateFromSecondsSince2001(100.0), unix(978307300));
}

}  // namespace
}  // namespace velto
