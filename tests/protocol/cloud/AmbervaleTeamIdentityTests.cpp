#include "protocol/cloud/AmbervaleTeamIdentity.hpp"

#include <gtest/gtest.h>

namespace velto {
namespace {

const std::string kID = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";

TEST(AmbervaleTeamIdentity, SSHUserName) {
    EXPECT_EQ(AmbervaleTeamIdentity::sshUserName(" \t" + kID + "\n"), "u_" + kID);
    EXPECT_EQ(AmbervaleTeamIdentity::sshUserName(""), "u_");
}

TEST(AmbervaleTeamIdentity, UserIDOfATeammatesLoginOnly) {
    struct Case {
        std::string name;
        std::optional<std::string> id;
    };
    const Case cases[] = {
        {"u_" + kID, kID},
        {"  u_" + kID, kID},
        {"u_" + kID + "\n", kID},
        {"u_" + std::string("abcdefgh-ijkl-mnop-qrst-uvwxyzabcdef"), "abcdefgh-ijkl-mnop-qrst-uvwxyzabcdef"},
        {"u_------------------------------------", std::nullopt},  // 36 hyphens, not 4
        {"u_a-b-c-d-" + std::string(28, 'x'), "a-b-c-d-" + std::string(28, 'x')},  // positions unchecked
        {"U_" + kID, std::nullopt},
        {"u_" + kID.substr(1), std::nullopt},  // 35 characters
        {"u_" + kID + "A", std::nullopt},      // 37
        {"u_3F2504E0X4F89-11D3-9A0C-0305E82C3301", std::nullopt},  // 3 hyphens
        {"u_3F2504E0-4F89-11D3-9A0C-0305E82C-301", std::nullopt},  // 5 hyphens
        {"u_", std::nullopt},
        {"owner", std::nullopt},
        {"u_ " + kID.substr(1), " " + kID.substr(1)},  // what follows "u_" is not trimmed
    };
    for (const Case& c : cases) EXPECT_EQ(AmbervaleTeamIdentity::userID(c.name), c.id) << '"' << c.name << '"';
}

TEST(AmbervaleTeamIdentity, NamesRoundTrip) {
    EXPECT_EQ(AmbervaleTeamIdentity::userID(AmbervaleTeamIdentity::sshUserName(kID)), kID);
}

}  // namespace
}  // namespace velto
