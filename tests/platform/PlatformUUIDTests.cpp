#include <gtest/gtest.h>

#include <fstream>

#include "platform/PlatformUUID.hpp"
#include "support/ScratchDir.hpp"

namespace velto {
namespace {

TEST(PlatformUUID, ReadsTheMachineIDTrimmedAndLowerCased) {
    test::ScratchDir scratch;
    const auto file = scratch.path() / "machine-id";
    const struct {
        std::string contents, expected;
    } cases[] = {
        {"4C4C4544004235108052B4C04F4E3732\n", "4c4c4544004235108052b4c04f4e3732"},
        {" \t0123abcd \r\n", "0123abcd"},
        {"\n", ""},
        {"", ""},
        {std::string(300, 'a'), ""},
    };
    for (const auto& c : cases) {
        std::ofstream(file, std::ios::trunc) << c.contents;
        EXPECT_EQ(PlatformUUID::read(file), c.expected) << c.contents;
    }
    EXPECT_EQ(PlatformUUID::read(scratch.path() / "absent"), "");
}

}  // namespace
}  // namespace velto
