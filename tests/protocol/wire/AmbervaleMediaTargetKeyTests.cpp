#include "protocol/wire/AmbervaleMediaTargetKey.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velto {
namespace {

using Key = std::optional<std::string>;

struct NormalizeCase {
    std::optional<std::string> supplied;
    Key expected;
};

TEST(AmbervaleMediaTargetKey, NormalizesSuppliedKeys) {
    const NormalizeCase cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {" \t\n\r\u00a0\u2028", std::nullopt},
        {" Default\n", "default"},
        {"DEFAULT", "default"},
        {"defaults", std::nullopt},
        {"SIM:ABC-12", "sim:abc-12"},
        {"  sim:XyZ  ", "sim:xyz"},
        {"sim:", std::nullopt},
        {"sim: x", "sim: x"},
        {"sim: ", std::nullopt},  // the blank is trimmed off the end first
        {"win:7", "win:7"},
        {"win:007", "win:7"},
        {"win:+7", "win:7"},
        {"WIN:42", "win:42"},
        {"win:9223372036854775807", "win:9223372036854775807"},
        {"win:0", std::nullopt},
        {"win:-7", std::nullopt},
        {"win:", std::nullopt},
        {"win:7x", std::nullopt},
        {"win: 7", std::nullopt},
        {"win:+", std::nullopt},
        {"win:+-7", std::nullopt},
        {"win:++7", std::nullopt},
        {"win:7.0", std::nullopt},
        {"win:\u0663", std::nullopt},  // a non-ASCII digit is no digit here
        {"win:9223372036854775808", std::nullopt},
        {"window:5", std::nullopt},
        {"DISP:3", "disp:3"},
        {"disp:0003", "disp:3"},
        {"disp:0", std::nullopt},
        {"disp:-1", std::nullopt},
        {"display:1", std::nullopt},
        {"other", std::nullopt},
        {"\u2003win:12\u3000", "win:12"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.supplied.value_or("<absent>"));
        std::optional<std::string_view> view;
        if (c.supplied) view = *c.supplied;
        EXPECT_EQ(AmbervaleMediaTargetKey::normalize(view), c.expected);
    }
}

TEST(AmbervaleMediaTargetKey, NormalizingIsIdempotentOnItsResults) {
    for (const char* text : {"default", "SIM:Ab C", "win:+0012", "disp:9"}) {
        auto once = AmbervaleMediaTargetKey::normalize(text);
        ASSERT_TRUE(once.has_value()) << text;
        EXPECT_EQ(AmbervaleMediaTargetKey::normalize(*once), once) << text;
    }
}

TEST(AmbervaleMediaTargetKey, NormalizingLowerCasesBeyondASCII) {
    EXPECT_EQ(AmbervaleMediaTargetKey::normalize("SIM:ÄBC-Σ"), "sim:äbc-σ");
    // Full lower-casing turns a dotted capital I into two code points, so this
    // is not the "sim:" prefix; a simple per-code-point mapping would say it is.
    EXPECT_EQ(AmbervaleMediaTargetKey::normalize("SİM:X"), std::nullopt);
    EXPECT_EQ(AmbervaleMediaTargetKey::simulator("İD"), "sim:i\u0307d");
}

struct TargetCase {
    const char* name;
    AmbervaleStreamTarget target;
    Key expected;
};

AmbervaleStreamTarget withKind(std::string kind, AmbervaleStreamTarget target) {
    target.kind = std::move(kind);
    return target;
}

TEST(AmbervaleMediaTargetKey, KeyOfATarget) {
    AmbervaleStreamTarget noWindow;
    noWindow.kind = "window";
    AmbervaleStreamTarget keyed = AmbervaleStreamTarget::display(4);
    keyed.targetKey = "win:99";
    const TargetCase cases[] = {
        {"simulator", AmbervaleStreamTarget::simulator(" ABC "), "sim:abc"},
        {"simulator upper kind", withKind("SIMULATOR", AmbervaleStreamTarget::simulator("X1")), "sim:x1"},
        {"simulator empty udid", AmbervaleStreamTarget::simulator(""), std::nullopt},
        {"simulator absent udid", AmbervaleStreamTarget::simulator(std::nullopt), std::nullopt},
        {"simulator blank udid", AmbervaleStreamTarget::simulator("   "), "sim:"},
        {"window", AmbervaleStreamTarget::window(5, "com.example", "Editor"), "win:5"},
        {"window capital kind", withKind("Window", AmbervaleStreamTarget::window(5)), "win:5"},
        {"window zero", AmbervaleStreamTarget::window(0), std::nullopt},
        {"window negative", AmbervaleStreamTarget::window(-2), std::nullopt},
        {"window absent", noWindow, std::nullopt},
        {"window blank before kind", withKind(" window", AmbervaleStreamTarget::window(5)), std::nullopt},
        {"window with only a display id", withKind("window", AmbervaleStreamTarget::display(3)), std::nullopt},
        {"display", AmbervaleStreamTarget::display(1), "disp:1"},
        {"display zero", AmbervaleStreamTarget::display(0), std::nullopt},
        {"carried targetKey plays no part", keyed, "disp:4"},
        {"unknown kind", withKind("camera", AmbervaleStreamTarget::window(5)), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AmbervaleMediaTargetKey::key(c.target), c.expected);
    }
}

TEST(AmbervaleMediaTargetKey, DirectKeyMakersDoNotValidate) {
    EXPECT_EQ(AmbervaleMediaTargetKey::simulator(""), "sim:");
    EXPECT_EQ(AmbervaleMediaTargetKey::simulator("\n ABC-def \t"), "sim:abc-def");
    EXPECT_EQ(AmbervaleMediaTargetKey::window(-3), "win:-3");
    EXPECT_EQ(AmbervaleMediaTargetKey::window(0), "win:0");
    EXPECT_EQ(AmbervaleMediaTargetKey::display(12), "disp:12");
    EXPECT_EQ(AmbervaleMediaTargetKey::display(INT64_MIN), "disp:-9223372036854775808");
}

TEST(AmbervaleMediaTargetKey, AFormedKeySurvivesNormalizing) {
    // What a router forms from a target and what a viewer sends back must meet.
    const AmbervaleStreamTarget targets[] = {AmbervaleStreamTarget::simulator(" 1A2B-C3 "),
                                             AmbervaleStreamTarget::window(77),
                                             AmbervaleStreamTarget::display(2)};
    for (const auto& target : targets) {
        auto formed = AmbervaleMediaTargetKey::key(target);
        ASSERT_TRUE(formed.has_value());
        EXPECT_EQ(AmbervaleMediaTargetKey::normalize(*formed), formed);
    }
}

}  // namespace
}  // namespace velto
