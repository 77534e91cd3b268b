#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/ui/AmbervaleViewHelpers.hpp"

namespace velto {
namespace {

using Env = std::map<std::string, std::string>;

TEST(ParseEnvLines, ReadsNamesAndValuesAsTyped) {
    const std::vector<std::pair<std::string, Env>> cases{
        {"A=1\nB=2", {{"A", "1"}, {"B", "2"}}},
        {"  TOKEN = abc  ", {{"TOKEN", " abc"}}},
        {"ARGS=--level=3", {{"ARGS", "--level=3"}}},
        {"# comment=1\n\n   \n=nameless\nno equals sign", {}},
        {"K=1\nK=2", {{"K", "2"}}},
        {"K=", {{"K", ""}}},
        {"\tTAB=x", {{"TAB", "x"}}},
        // A no-break space is a blank; a carriage return is not.
        {"\u00A0NB=1\u00A0", {{"NB", "1"}}},
        {"CR=1\r", {{"CR", "1\r"}}},
        {"", {}},
        {"A=1\n", {{"A", "1"}}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parseEnvLines(text), expected) << text;
}

TEST(EmailLooksValid, NeedsAnAtADotAndMoreThanFourCharacters) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"a@b.c", true},
        {"a@b.", false},
        {" a@b.c\n", true},
        {"abc.example.com", false},
        {"@.abc", true},
        {"\u2028a@b.c\u2029", true},
        // Characters, not bytes: four accented letters with "@" and "." are
        // still four characters even though they take eight bytes.
        {"\u00E9@\u00E9.", false},
        // A letter with a combining accent is one character.
        {"e\u0301@b.", false},
        {"e\u0301@b.c", true},
        {"", false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(emailLooksValid(text), expected) << text;
}

}  // namespace
}  // namespace velto
