#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/ProcessRunner.hpp"
#include "platform/X11EventPoster.hpp"
#include "support/VirtualDisplay.hpp"
#include "support/X11TestClient.hpp"

#include <X11/keysym.h>

namespace velto {
namespace {

using InputKind = SynthesizedInputEvent::Kind;
using Route = SynthesizedInputDelivery::Route;

constexpr long kInputMask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask | KeyReleaseMask;

SynthesizedInputEvent mouse(InputKind kind, double x, double y) {
    SynthesizedInputEvent event;
    event.kind = kind;
    event.x = x;
    event.y = y;
    return event;
}

SynthesizedInputEvent key(InputKind kind, std::uint16_t code, std::string text = {}, SynthesizedInputEvent::Flags flags = {}) {
    SynthesizedInputEvent event;
    event.kind = kind;
    event.keyCode = code;
    event.text = std::move(text);
    event.flags = flags;
    return event;
}

TEST(X11EventPosterTables, MacKeyCodesAndCharactersGiveKeysyms) {
    const std::pair<std::uint16_t, unsigned long> codes[] = {
        {0, XK_a},        {6, XK_z},      {46, XK_m},       {29, XK_0},     {25, XK_9},      {36, XK_Return},
        {51, XK_BackSpace}, {117, XK_Delete}, {53, XK_Escape}, {49, XK_space}, {123, XK_Left}, {126, XK_Up},
        {116, XK_Prior},  {121, XK_Next}, {122, XK_F1},     {111, XK_F12}};
    for (const auto& [code, symbol] : codes) EXPECT_EQ(X11EventPoster::keysymForKeyCode(code), symbol) << code;
    EXPECT_EQ(X11EventPoster::keysymForKeyCode(10), std::nullopt);
    EXPECT_EQ(X11EventPoster::keysymsForText("a"), (std::vector<unsigned long>{XK_a}));
    EXPECT_EQ(X11EventPoster::keysymsForText("\xC3\xA9"), (std::vector<unsigned long>{XK_eacute}));
    EXPECT_EQ(X11EventPoster::keysymsForText("\xF0\x9F\x98\x80"), (std::vector<unsigned long>{0x0101F600}));
    EXPECT_EQ(X11EventPoster::keysymsForText("e\xCC\x81"), (std::vector<unsigned long>{XK_e, 0x01000301}));
    // Malformed text ends what is typed.
    EXPECT_EQ(X11EventPoster::keysymsForText("a\xC3"), (std::vector<unsigned long>{XK_a}));
    EXPECT_EQ(X11EventPoster::keysymsForText("a\xFF" "b"), (std::vector<unsigned long>{XK_a}));
}

// A private display with one window at (20, 30), 100 x 80, that listens to
// pointer and key events.
class X11EventPosterOnDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ProcessRunner::findExecutable("Xvfb", "/usr/bin:/bin")) GTEST_SKIP() << "Xvfb is not installed";
        ASSERT_FALSE(display_.name().empty());
        client_.emplace(display_.name());
        ASSERT_TRUE(client_->display());
        window_ = client_->createWindow(20, 30, 100, 80, "target", "Target", "Target", 1);
        XSelectInput(client_->display(), window_, kInputMask);
        XSync(client_->display(), False);
    }

    // The next event of that type, skipping others.
    std::optional<XEvent> next(int type) {
        Display* display = client_->display();
        for (;;) {
            while (XPending(display) == 0) {
                pollfd ready{ConnectionNumber(display), POLLIN, 0};
                // A guard against a hang, not a wait for time to pass.
                if (::poll(&ready, 1, 10000) != 1) return std::nullopt;
            }
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == type) return event;
        }
    }

    // The server's time now, from the stamp on a change of a root property
    // (the client listens to the root's).
    Time serverTime() {
        XChangeProperty(client_->display(), client_->root(), client_->atom("VELTO_TEST_TIME"), XA_INTEGER, 8,
                        PropModeAppend, nullptr, 0);
        auto notice = next(PropertyNotify);
        return notice ? notice->xproperty.time : CurrentTime;
    }

    KeySym symbolOf(XEvent& event) {
        KeySym symbol = NoSymbol;
        char text[16] = {};
        XLookupString(&event.xkey, text, sizeof text - 1, &symbol, nullptr);
        return symbol;
    }

    // The symbol the server's key map gives the event's key (at its Shift
    // level) as the event is read. Xlib's own copy of the map learns of a
    // change a moment later, and on a loaded machine a key read right after
    // the change may still be looked up in the old copy.
    KeySym serverSymbolOf(const XEvent& event) {
        int perKey = 0;
        KeySym* symbols = XGetKeyboardMapping(client_->display(), static_cast<KeyCode>(event.xkey.keycode), 1, &perKey);
        if (!symbols) return NoSymbol;
        const int level = (event.xkey.state & ShiftMask) && perKey > 1 ? 1 : 0;
        const KeySym symbol = perKey > 0 ? symbols[level] : NoSymbol;
        XFree(symbols);
        return symbol;
    }

    test::VirtualDisplay display_;
    std::optional<test::X11TestClient> client_;
    Window window_ = 0;
};

TEST_F(X11EventPosterOnDisplay, WindowEventsAreSentToThatWindowAsSynthetic) {
    X11EventPoster poster(display_.name());
    const SynthesizedInputDelivery route{Route::window, window_, 1};
    ASSERT_TRUE(poster.post(mouse(InputKind::leftMouseDown, 70, 70), route));
    auto press = next(ButtonPress);
    ASSERT_TRUE(press);
    EXPECT_TRUE(press->xbutton.send_event);
    EXPECT_EQ(press->xbutton.button, 1u);
    EXPECT_EQ(std::pair(press->xbutton.x, press->xbutton.y), std::pair(50, 40));
    EXPECT_EQ(std::pair(press->xbutton.x_root, press->xbutton.y_root), std::pair(70, 70));

    ASSERT_TRUE(poster.post(mouse(InputKind::rightMouseUp, 30, 40), route));
    auto release = next(ButtonRelease);
    ASSERT_TRUE(release);
    EXPECT_EQ(release->xbutton.button, 3u);
    EXPECT_TRUE(release->xbutton.state & Button3Mask);

    SynthesizedInputEvent wheel = mouse(InputKind::scrollWheel, 70, 70);
    wheel.wheelVertical = -2;
    wheel.wheelHorizontal = 1;
    ASSERT_TRUE(poster.post(wheel, route));
    std::vector<unsigned> buttons;
    for (int i = 0; i < 3; ++i) {
        auto turned = next(ButtonPress);
        ASSERT_TRUE(turned);
        EXPECT_TRUE(turned->xbutton.send_event);
        buttons.push_back(turned->xbutton.button);
    }
    EXPECT_EQ(buttons, (std::vector<unsigned>{5, 5, 6}));
}

TEST_F(X11EventPosterOnDisplay, WindowEventsCarryTheServerTimeOfSending) {
    X11EventPoster poster(display_.name());
    const SynthesizedInputDelivery route{Route::window, window_, 1};
    const Time before = serverTime();
    ASSERT_NE(before, static_cast<Time>(CurrentTime));
    ASSERT_TRUE(poster.post(mouse(InputKind::leftMouseDown, 70, 70), route));
    ASSERT_TRUE(poster.post(mouse(InputKind::leftMouseUp, 70, 70), route));
    ASSERT_TRUE(poster.post(key(InputKind::keyDown, 36), route));
    auto press = next(ButtonPress);
    auto release = next(ButtonRelease);
    auto typed = next(KeyPress);
    ASSERT_TRUE(press && release && typed);
    const Time after = serverTime();
    EXPECT_GE(press->xbutton.time, before);
    EXPECT_GE(release->xbutton.time, press->xbutton.time);
    EXPECT_GE(typed->xkey.time, release->xbutton.time);
    EXPECT_LE(typed->xkey.time, after);
}

TEST_F(X11EventPosterOnDisplay, WindowKeysCarryTheirSymbolAndModifiers) {
    X11EventPoster poster(display_.name());
    const SynthesizedInputDelivery route{Route::window, window_, 1};
    struct Case {
        SynthesizedInputEvent event;
        KeySym symbol;
        unsigned state;
    };
    const std::vector<Case> cases = {
        {key(InputKind::keyDown, 0, {}, {true, false, false, false}), XK_a, Mod4Mask},
        {key(InputKind::keyDown, 36), XK_Return, 0},
        {key(InputKind::keyDown, 0, "\xC3\xA9"), XK_eacute, 0},
        {key(InputKind::keyDown, 0, "\xF0\x9F\x98\x80", {false, true, true, false}), 0x0101F600, ControlMask | Mod1Mask},
        {key(InputKind::keyDown, 0, "A"), XK_A, 0},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(poster.post(c.event, route));
        auto pressed = next(KeyPress);
        ASSERT_TRUE(pressed);
        EXPECT_TRUE(pressed->xkey.send_event);
        EXPECT_EQ(serverSymbolOf(*pressed), c.symbol) << c.event.text;
        EXPECT_EQ(pressed->xkey.state & (Mod4Mask | ControlMask | Mod1Mask), c.state) << c.event.text;
    }
}

TEST_F(X11EventPosterOnDisplay, CharactersWithoutKeysKeepTheirSymbolsForAReceiverThatReadsLate) {
    X11EventPoster poster(display_.name());
    const SynthesizedInputDelivery route{Route::window, window_, 1};
    // None of these has a key in the server's US map, and there are more of
    // them than a handful of spare keycodes could hold at once.
    const std::pair<const char*, KeySym> typed[] = {
        {"\xC3\xA9", XK_eacute},     {"\xC3\xBC", XK_udiaeresis}, {"\xC3\xB1", XK_ntilde},
        {"\xC3\xB8", XK_oslash},     {"\xC3\x9F", XK_ssharp},     {"\xC3\xA5", XK_aring},
        {"\xC3\xA7", XK_ccedilla},   {"\xCE\xA9", 0x010003A9},   {"\xF0\x9F\x98\x80", 0x0101F600},
        {"\xC3\xA9", XK_eacute}};
    // Everything is posted before the receiver reads a single event, as a
    // busy program would; it looks each symbol up only as it reads.
    for (const auto& [text, symbol] : typed) {
        ASSERT_TRUE(poster.post(key(InputKind::keyDown, 0, text), route)) << text;
        ASSERT_TRUE(poster.post(key(InputKind::keyUp, 0, text), route)) << text;
    }
    for (const auto& [text, symbol] : typed) {
        auto pressed = next(KeyPress);
        ASSERT_TRUE(pressed);
        EXPECT_EQ(symbolOf(*pressed), symbol) << text;
        auto released = next(KeyRelease);
        ASSERT_TRUE(released);
        EXPECT_EQ(symbolOf(*released), symbol) << text;
    }
}

TEST_F(X11EventPosterOnDisplay, AReceiverReadingItsFirstKeyMidBatchKnowsEveryCharacterOfTheBatch) {
    X11EventPoster poster(display_.name());
    const SynthesizedInputDelivery route{Route::window, window_, 1};
    const std::vector<SynthesizedInputEvent> batch = {
        key(InputKind::keyDown, 0, "\xC3\xA9"), key(InputKind::keyUp, 0, "\xC3\xA9"),
        key(InputKind::keyDown, 0, "\xF0\x9F\x98\x80"), key(InputKind::keyUp, 0, "\xF0\x9F\x98\x80")};
    poster.prepare(batch);
    ASSERT_TRUE(poster.post(batch[0], route));
    // The receiver looks up its first key now: it reads the keyboard map as
    // it stands and only then asks to hear of changes, so a change made for
    // the rest of the batch from here on would never reach it.
    auto first = next(KeyPress);
    ASSERT_TRUE(first);
    EXPECT_EQ(symbolOf(*first), static_cast<KeySym>(XK_eacute));
    for (std::size_t at = 1; at < batch.size(); ++at) ASSERT_TRUE(poster.post(batch[at], route));
    auto second = next(KeyPress);
    ASSERT_TRUE(second);
    EXPECT_EQ(symbolOf(*second), static_cast<KeySym>(0x0101F600));
}

TEST_F(X11EventPosterOnDisplay, DisplayEventsComeThroughTheServerAndMoveThePointer) {
    X11EventPoster poster(display_.name());
    ASSERT_TRUE(poster.isTrusted());
    const SynthesizedInputDelivery route{Route::display, 0, 0};
    poster.warpPointer(60, 50);
    ASSERT_TRUE(poster.post(mouse(InputKind::leftMouseDown, 60, 50), route));
    auto press = next(ButtonPress);
    ASSERT_TRUE(press);
    EXPECT_FALSE(press->xbutton.send_event);
    EXPECT_EQ(std::pair(press->xbutton.x, press->xbutton.y), std::pair(40, 20));
    ASSERT_TRUE(poster.post(mouse(InputKind::leftMouseUp, 60, 50), route));
    ASSERT_TRUE(next(ButtonRelease));

    ASSERT_TRUE(poster.post(key(InputKind::keyDown, 0, "\xC3\xA9"), route));
    auto typed = next(KeyPress);
    ASSERT_TRUE(typed);
    EXPECT_FALSE(typed->xkey.send_event);
    EXPECT_EQ(symbolOf(*typed), static_cast<KeySym>(XK_eacute));
    ASSERT_TRUE(poster.post(key(InputKind::keyUp, 0, "\xC3\xA9"), route));
    ASSERT_TRUE(next(KeyRelease));

    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, x = 0, y = 0;
    unsigned mask = 0;
    XQueryPointer(client_->display(), client_->root(), &root, &child, &rootX, &rootY, &x, &y, &mask);
    EXPECT_EQ(std::pair(rootX, rootY), std::pair(60, 50));
}

TEST_F(X11EventPosterOnDisplay, WindowIdsBeyondThirtyTwoBitsReachNothing) {
    X11EventPoster poster(display_.name());
    const SynthesizedInputDelivery wide{Route::simulator, (std::uint64_t{1} << 32) | window_, 1};
    EXPECT_FALSE(poster.post(mouse(InputKind::leftMouseDown, 70, 70), wide));
    EXPECT_FALSE(poster.post(mouse(InputKind::leftMouseDown, 70, 70), SynthesizedInputDelivery{Route::window, 0, 1}));
}

TEST(X11EventPosterWithoutXTest, IsNotTrustedAndPostsNothingSessionWide) {
    if (!ProcessRunner::findExecutable("Xvfb", "/usr/bin:/bin")) GTEST_SKIP() << "Xvfb is not installed";
    test::VirtualDisplay display({"-extension", "XTEST"});
    ASSERT_FALSE(display.name().empty());
    X11EventPoster poster(display.name());
    EXPECT_FALSE(poster.isTrusted());
    EXPECT_FALSE(poster.post(mouse(InputKind::leftMouseDown, 10, 10), SynthesizedInputDelivery{Route::display, 0, 0}));
}

TEST(X11EventPosterWithoutDisplay, PostsNothing) {
    X11EventPoster poster(":65000");
    EXPECT_FALSE(poster.isTrusted());
    EXPECT_FALSE(poster.post(mouse(InputKind::leftMouseDown, 10, 10), SynthesizedInputDelivery{Route::display, 0, 0}));
}

}  // namespace
}  // namespace velto
