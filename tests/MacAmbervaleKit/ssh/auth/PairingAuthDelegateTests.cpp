#include "MacAmbervaleKit/ssh/auth/PairingAuthDelegate.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "MacAmbervaleKit/core/LogThrottle.hpp"
#include "MacAmbervaleKit/isolation/DisarmedTeamIsolation.hpp"
#include "support/LogCapture.hpp"
#include "MacAmbervaleKit/ssh/SSHTestKeys.hpp"
#include "support/TestSupport.hpp"

namespace velto {
namespace {

using test::SSHTestKey;

constexpr const char* kLoadedLine = "[auth] SSH authorized_keys loaded count=";

std::size_t occurrences(const std::string& text, const std::string& fragment) {
    std::size_t count = 0;
    for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++count;
    return count;
}

class PairingAuthDelegateTest : public ::testing::Test {
protected:
    std::unique_ptr<PairingAuthDelegate> makeDelegate() {
        return std::make_unique<PairingAuthDelegate>("velto", "123456", keysFile,
                                                     std::make_shared<DisarmedTeamIsolation>());
    }

    // The "loaded" lines written since the previous call.
    std::string newLoadedLines() {
        const std::string text = log.text();
        std::string lines;
        for (auto at = text.find(kLoadedLine, seen); at != std::string::npos; at = text.find(kLoadedLine, at + 1))
            lines += text.substr(at, text.find('\n', at) - at + 1);
        seen = text.size();
        return lines;
    }

    test::LogCapture log;
    test::TempDir temp;
    std::filesystem::path keysFile = temp / "ssh_authorized_keys";
    std::size_t seen = 0;
};

// Anyone who reaches the port can make login attempts; each one re-reads the
// keys file, but an unchanged file must not add a line each time.
TEST_F(PairingAuthDelegateTest, ManyAttemptsWithUnchangedKeysLogTheLoadOnce) {
    const auto key = SSHTestKey::generate();
    test::writeFile(keysFile, key.line() + "\n");
    auto delegate = makeDelegate();
    // Every failure line written: no host-wide budget.
    delegate->setFailureLog(std::make_shared<LogThrottle>(std::chrono::seconds(1), 4096, nullptr));
    for (int i = 0; i < 500; ++i) {
        EXPECT_FALSE(delegate->authenticate("velto", PairingAuthDelegate::PasswordRequest{"000000"}));
        EXPECT_FALSE(delegate->authenticate("intruder", PairingAuthDelegate::OtherRequest{}));
    }
    const std::string text = log.text();
    EXPECT_EQ(occurrences(text, kLoadedLine), 1u) << text.substr(0, 2000);
    EXPECT_NE(text.find(std::string(kLoadedLine) + "1\n"), std::string::npos);
    EXPECT_EQ(occurrences(text, "SSH auth FAIL user=velto via=password"), 500u);
}

// Each step rewrites (or removes) the keys file and makes one attempt: the
// re-read takes effect at once, and a line is written exactly when the keys
// or the file's readability changed.
TEST_F(PairingAuthDelegateTest, ALoadIsLoggedWhenTheKeysOrTheirReadabilityChange) {
    const auto a = SSHTestKey::generate();
    const auto b = SSHTestKey::generate();
    const auto c = SSHTestKey::generate(SSH_KEYTYPE_ECDSA_P256);
    struct Step {
        const char* what;
        std::optional<std::string> file;  // none: the file is removed
        std::size_t keys;
        std::string loggedLine;           // empty: nothing is logged
    };
    const std::string loaded = kLoadedLine;
    const Step steps[] = {
        {"a key added", a.line() + "\n" + b.line() + "\n", 2, loaded + "2\n"},
        {"same keys, new comments and blank lines", "# mine\n\n" + a.line("x") + "\n" + b.line("y") + "\n", 2, ""},
        {"one key swapped for another, same count", a.line() + "\n" + c.line() + "\n", 2, loaded + "2\n"},
        {"same keys in another order", c.line() + "\n" + a.line() + "\n", 2, loaded + "2\n"},
        {"file removed", std::nullopt, 0, ""},
        {"still removed", std::nullopt, 0, ""},
        {"the same keys back", c.line() + "\n" + a.line() + "\n", 2, loaded + "2\n"},
        {"not UTF-8 any more", c.line() + "\n# caf\xe9\n", 0, ""},
        {"emptied", "", 0, loaded + "0\n"},
        {"still empty", "\n# nothing\n", 0, ""},
    };

    test::writeFile(keysFile, a.line() + "\n");
    auto delegate = makeDelegate();
    EXPECT_EQ(newLoadedLines(), loaded + "1\n") << "the first load";
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        std::filesystem::remove(keysFile);
        if (step.file) test::writeFile(keysFile, *step.file);
        delegate->authenticate("velto", PairingAuthDelegate::PasswordRequest{"000000"});
        EXPECT_EQ(delegate->authorizedKeyCount(), step.keys);
        EXPECT_EQ(newLoadedLines(), step.loggedLine);
    }
}

// What each refused request leaves in the log: the "none" question that
// precedes every login leaves nothing, whoever asks; real attempts a line.
TEST_F(PairingAuthDelegateTest, TheNoneQuestionIsRefusedWithoutALineAndRealFailuresAreLogged) {
    auto delegate = makeDelegate();
    struct Case {
        const char* what;
        std::string user;
        PairingAuthDelegate::Request request;
        std::string line;  // empty: nothing about the attempt is logged
    };
    const Case cases[] = {
        {"none for the login name", "velto", PairingAuthDelegate::NoneRequest{}, ""},
        {"none for another name", "intruder", PairingAuthDelegate::NoneRequest{}, ""},
        {"another method", "velto", PairingAuthDelegate::OtherRequest{},
         "[auth] SSH auth FAIL user=velto unsupported method\n"},
        {"a wrong PIN", "velto", PairingAuthDelegate::PasswordRequest{"000000"},
         "[auth] SSH auth FAIL user=velto via=password offeredPinLen=6 expectedPinLen=6\n"},
        {"another name with the PIN", "intruder", PairingAuthDelegate::PasswordRequest{"123456"},
         "[auth] SSH auth reject user='intruder' isolation=false\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = log.text().size();
        EXPECT_FALSE(delegate->authenticate(c.user, c.request));
        std::string written = log.text().substr(before);
        // Only the attempt's own lines, without the reads' marks and times.
        std::string lines;
        for (std::size_t at = 0, end; at < written.size(); at = end + 1) {
            end = written.find('\n', at);
            const std::string line = written.substr(at, end - at + 1);
            const auto category = line.find(" [");
            if (category != std::string::npos && line.find("[test]") == std::string::npos)
                lines += line.substr(category + 1);
        }
        EXPECT_EQ(lines, c.line);
    }
}

// Failures from clients without proof: each wrong PIN is written, even with
// the host-wide budget spent (the PIN limiter already bounds them), and tells
// what the budget held back; other failures once a second per address and
// kind, and only while the budget has room.
TEST_F(PairingAuthDelegateTest, FailureLinesArePacedPerAddressAndShareTheHostWideBudget) {
    ManualClock clock;
    auto budget = std::make_shared<UnprovenLogBudget>(clock, UnprovenLogBudget::Settings{20, 10});
    auto delegate = makeDelegate();
    delegate->setFailureLog(std::make_shared<LogThrottle>(std::chrono::hours(1), 4096, budget));
    for (int i = 0; i < 3; ++i) delegate->authenticate("velto", PairingAuthDelegate::PasswordRequest{"000000"}, "10.0.0.1");
    for (int i = 0; i < 3; ++i) delegate->authenticate("intruder", PairingAuthDelegate::OtherRequest{}, "10.0.0.1");
    std::string text = log.text();
    EXPECT_EQ(occurrences(text, "SSH auth FAIL user=velto via=password"), 3u);
    EXPECT_EQ(occurrences(text, "SSH auth reject user='intruder'"), 1u);

    for (int address = 2; address < 40; ++address) {
        delegate->authenticate("velto", PairingAuthDelegate::OtherRequest{}, "10.0.0." + std::to_string(address));
    }
    text = log.text();
    EXPECT_EQ(occurrences(text, "unsupported method"), 6u) << "the budget had room for ten lines";
    delegate->authenticate("velto", PairingAuthDelegate::PasswordRequest{"1"}, "10.0.0.50");
    EXPECT_TRUE(log.contains("offeredPinLen=1 expectedPinLen=6 (32 held back host-wide)\n"))
        << "a wrong PIN is written with the budget spent";
    clock.advance(std::chrono::milliseconds(50));
    delegate->authenticate("velto", PairingAuthDelegate::OtherRequest{}, "10.0.0.51");
    EXPECT_EQ(occurrences(log.text(), "unsupported method"), 7u) << "a line fits again once the budget refills";
}

TEST_F(PairingAuthDelegateTest, AnEditedKeysFileDecidesTheNextAttempt) {
    const auto a = SSHTestKey::generate();
    const auto b = SSHTestKey::generate();
    test::writeFile(keysFile, a.line() + "\n");
    auto delegate = makeDelegate();
    const PairingAuthDelegate::PublicKeyRequest offerB{b.key.get(), false};
    EXPECT_FALSE(delegate->authenticate("velto", offerB));
    test::writeFile(keysFile, b.line() + "\n");
    EXPECT_TRUE(delegate->authenticate("velto", offerB));
    EXPECT_FALSE(delegate->authenticate("velto", PairingAuthDelegate::PublicKeyRequest{a.key.get(), false}));
}

}  // namespace
}  // namespace velto
