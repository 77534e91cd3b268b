#include <gtest/gtest.h>

#include <vector>

#include "MacAmbervaleKit/cloud/AmbervaleCodeSigningCapabilities.hpp"
#include "MacAmbervaleKit/cloud/CloudOAuthTestKit.hpp"
#include "MacAmbervaleKit/cloud/CloudSignInWithAppleButton.hpp"

namespace velto {
namespace {

TEST(CloudSignInWithAppleButtonTests, TheBrowserFaceIsTheOneHere) {
    EXPECT_FALSE(AmbervaleCodeSigningCapabilities::hasSignInWithApple());
    // No native sign-in here: the button names the browser, which it runs.
    EXPECT_STREQ(CloudSignInWithAppleButton::label, "Sign in through the browser");
    EXPECT_STREQ(CloudSignInWithAppleButton::accessibilityLabel, "Sign in through the browser");
}

// busy goes true on the press and false only when the attempt has ended,
// whatever the outcome; a press while busy starts nothing.
TEST(CloudSignInWithAppleButtonTests, BusyLastsFromThePressUntilTheAttemptEnds) {
    for (const char* ending : {"cancel", "callback"}) {
        SCOPED_TRACE(ending);
        test::OAuthHarness h;
        std::vector<bool> seen;
        auto button = std::make_unique<CloudSignInWithAppleButton>(
            h.oauth, [&] { h.events.record("onDone"); }, [&](const std::string&) { h.events.record("onError"); });
        Subscription watch = button->busy.subscribe([&](bool busy) { seen.push_back(busy); });
        auto press = [&] {
            h.actor.spawn([&]() -> boost::asio::awaitable<void> {
                auto pressed = button->press();
                co_await std::move(pressed);
                h.events.record("press returned");
            });
        };
        press();
        ASSERT_TRUE(h.events.waitFor("open 1"));
        EXPECT_TRUE(h.actor.call([&] { return button->busy.value() && !button->isEnabled() && button->opacity() == 0.6; }));
        press();  // ignored while busy
        ASSERT_TRUE(h.events.waitFor("press returned"));
        EXPECT_EQ(h.cloud->exchangesSoFar().size() + h.events.countOf("open 2"), 0u);

        if (std::string(ending) == "cancel") {
            h.actor.call([&] { h.oauth->cancel(); });
        } else {
            h.open("veltomac://oauth/callback?code=c&state=" + h.state(1));
        }
        ASSERT_TRUE(h.events.waitFor("press returned", 2));
        EXPECT_EQ(h.actor.call([&] { return seen; }), (std::vector<bool>{true, false}));
        EXPECT_EQ(h.events.countOf("onDone"), std::string(ending) == "cancel" ? 0u : 1u);
        EXPECT_EQ(h.events.countOf("onError"), 0u);
        h.actor.call([&] { watch.cancel(); button.reset(); });
    }
}

}  // namespace
}  // namespace velto
