#include <gtest/gtest.h>

#include "app/ui/CloudAccountAuthPanel.hpp"
#include "app/ui/CloudAmbervaleDeleteAccountRow.hpp"
#include "app/ui/CloudAuthMode.hpp"
#include "app/ui/PasswordRule.hpp"

namespace velto::test {
namespace {

TEST(PasswordRuleTests, CountsCharactersAsPeopleSeeThemAndAcceptsLettersAndDigitsOfAnyScript) {
    const struct {
        const char* password;
        bool meets;
    } cases[] = {
        {"abcdefgh1", false},                    // 9 characters
        {"abcdefghi1", true},                    // 10
        {"abcdefghij", false},                   // no digit
        {"1234567890", false},                   // no letter
        {"abcdefgh1 ", true},                    // the trailing blank counts, untrimmed
        {"\u043F\u0430\u0440\u043E\u043B\u044C\u0661\u0662\u0663\u0664", true},  // Cyrillic, Arabic-Indic digits
        {"\u05E9\u05DC\u05D5\u05DD\u05E2\u05D5\u05DC\u05DD\u0966\u0967", true},  // Hebrew, Devanagari digits
        {"\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E91", true},        // 10 characters, 19 bytes
        // Nine characters made of 17 scalars (e + combining acute): too short.
        {"e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u03011", false},
        {"\U0001F44D\U0001F44D\U0001F44D\U0001F44D\U0001F44D\U0001F44D\U0001F44D\U0001F44Da1", true},
        {"!!!!!!!!!\u0661", false},              // a digit but no letter
        {"\u2460\u2461abcdefgh", false},        // circled numbers are not decimal digits
    };
    for (const auto& c : cases) EXPECT_EQ(passwordMeetsRule(c.password), c.meets) << c.password;
}

TEST(CloudAuthModeTests, TwoModesInOrderMadeOnlyFromTheirExactTexts) {
    ASSERT_EQ(CloudAuthModes::allCases.size(), 2u);
    EXPECT_EQ(CloudAuthModes::rawValue(CloudAuthModes::allCases[0]), "Sign in");
    EXPECT_EQ(CloudAuthModes::rawValue(CloudAuthModes::allCases[1]), "Create account");
    EXPECT_EQ(CloudAuthModes::fromRawValue("Create account"), CloudAuthMode::create);
    EXPECT_EQ(CloudAuthModes::fromRawValue("Sign in"), CloudAuthMode::signIn);
    EXPECT_EQ(CloudAuthModes::fromRawValue("sign in"), std::nullopt);
    EXPECT_EQ(CloudAuthModes::fromRawValue(""), std::nullopt);
}

TEST(CloudAccountAuthPanelRulesTests, TheRuleMessageComesBeforeTheMismatch) {
    const struct {
        const char* password;
        const char* confirm;
        const char* message;  // nullptr: none
    } cases[] = {
        {"", "", nullptr},
        {"abcdefghij", "", "Use at least 10 characters with a letter and a digit."},
        {"abcdefghij", "other", "Use at least 10 characters with a letter and a digit."},
        {"abcdefghi1", "", nullptr},
        {"", "x", "Passwords do not match."},
        {"abcdefghi1", "ABCDEFGHI1", "Passwords do not match."},
        {"abcdefghi1", "abcdefghi1", nullptr},
    };
    for (const auto& c : cases) {
        const auto message = CloudAccountAuthPanel::validationMessage(c.password, c.confirm);
        if (c.message) {
            ASSERT_TRUE(message.has_value()) << c.password << " / " << c.confirm;
            EXPECT_EQ(message->toStdString(), c.message);
        } else {
            EXPECT_FALSE(message.has_value()) << c.password << " / " << c.confirm << ": " << message->toStdString();
        }
    }
}

TEST(CloudAccountAuthPanelRulesTests, SubmitNeedsAnIdleRuntimeAnAddressTheRuleAndWhenCreatingAMatch) {
    const std::string good = "abcdefghi1";
    const struct {
        bool busy;
        CloudAuthMode mode;
        const char* email;
        std::string password;
        std::string confirm;
        bool disabled;
    } cases[] = {
        {false, CloudAuthMode::signIn, "a@b.co", good, "", false},
        {true, CloudAuthMode::signIn, "a@b.co", good, "", true},
        {false, CloudAuthMode::signIn, "a@b.", good, "", true},  // four characters
        {false, CloudAuthMode::signIn, " a@b.c\n", good, "", false},
        {false, CloudAuthMode::signIn, "a@b.co", "abcdefgh1", "", true},  // the creation rule holds for sign-in too
        {false, CloudAuthMode::create, "a@b.co", good, "", true},
        {false, CloudAuthMode::create, "a@b.co", good, good, false},
        {false, CloudAuthMode::create, "a@b.co", good, good + " ", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CloudAccountAuthPanel::submitDisabled(c.busy, c.mode, c.email, c.password, c.confirm), c.disabled)
            << c.busy << " " << CloudAuthModes::rawValue(c.mode) << " [" << c.email << "] [" << c.password << "] ["
            << c.confirm << "]";
    }
}

TEST(CloudAmbervaleDeleteAccountRowRulesTests, TheOwnerParagraphIsOnlyForExactlyOwner) {
    const std::string owner =
        "This immediately erases your Velto Cloud account, unlinks its computers, and signs this Ambervale out. "
        "Projects on this computer are not deleted.\n\nYou own a Team organization \u2014 deleting this account also removes that "
        "team and its invites.\n\nType your account email to confirm.";
    const std::string other =
        "This immediately erases your Velto Cloud account, unlinks its computers, and signs this Ambervale out. "
        "Projects on this computer are not deleted.\n\nType your account email to confirm.";
    auto team = [](std::optional<std::string> role) {
        CloudTeamSnapshot snapshot;
        snapshot.role = std::move(role);
        return std::optional<CloudTeamSnapshot>(snapshot);
    };
    EXPECT_EQ(CloudAmbervaleDeleteAccountRow::confirmationMessage(team("owner")).toStdString(), owner);
    for (const auto& notOwner : {team("Owner"), team("admin"), team(std::nullopt), std::optional<CloudTeamSnapshot>()}) {
        EXPECT_EQ(CloudAmbervaleDeleteAccountRow::confirmationMessage(notOwner).toStdString(), other);
    }
}

TEST(CloudAmbervaleDeleteAccountRowRulesTests, TheTypedAddressMatchesTrimmedAndIgnoringCase) {
    const std::optional<std::string> account = "Owner@Example.com";
    const struct {
        const char* typed;
        bool matches;
    } cases[] = {
        {"Owner@Example.com", true},   {"  owner@example.COM\n", true}, {"", false},
        {"owner@example.co", false},   {"owner@example.com.", false},   {"\u00D6wner@example.com", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CloudAmbervaleDeleteAccountRow::confirmationMatches(c.typed, account), c.matches) << c.typed;
    }
    EXPECT_FALSE(CloudAmbervaleDeleteAccountRow::confirmationMatches("", std::nullopt));
    EXPECT_FALSE(CloudAmbervaleDeleteAccountRow::confirmationMatches("", std::string()));
}

}  // namespace
}  // namespace velto::test
