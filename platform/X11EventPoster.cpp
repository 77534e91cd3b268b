#include "platform/X11EventPoster.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <utility>

#include "platform/X11ErrorTrap.hpp"
#include "protocol/wire/UTF8Repair.hpp"

namespace velto {
namespace {

using InputKind = SynthesizedInputEvent::Kind;

// Mac virtual key codes of the keys a viewer can name, and their keysyms.
const std::map<std::uint16_t, unsigned long>& namedKeys() {
    static const std::map<std::uint16_t, unsigned long> keys = {
        {0, XK_a},          {11, XK_b},         {8, XK_c},          {2, XK_d},         {14, XK_e},
        {3, XK_f},          {5, XK_g},          {4, XK_h},          {34, XK_i},        {38, XK_j},
        {40, XK_k},         {37, XK_l},         {46, XK_m},         {45, XK_n},        {31, XK_o},
        {35, XK_p},         {12, XK_q},         {15, XK_r},         {1, XK_s},         {17, XK_t},
        {32, XK_u},         {9, XK_v},          {13, XK_w},         {7, XK_x},         {16, XK_y},
        {6, XK_z},          {29, XK_0},         {18, XK_1},         {19, XK_2},        {20, XK_3},
        {21, XK_4},         {23, XK_5},         {22, XK_6},         {26, XK_7},        {28, XK_8},
        {25, XK_9},         {36, XK_Return},    {51, XK_BackSpace}, {117, XK_Delete},  {48, XK_Tab},
        {53, XK_Escape},    {49, XK_space},     {123, XK_Left},     {124, XK_Right},   {125, XK_Down},
        {126, XK_Up},       {115, XK_Home},     {119, XK_End},      {116, XK_Prior},   {121, XK_Next},
        {122, XK_F1},       {120, XK_F2},       {99, XK_F3},        {118, XK_F4},      {96, XK_F5},
        {97, XK_F6},        {98, XK_F7},        {100, XK_F8},       {101, XK_F9},      {109, XK_F10},
        {103, XK_F11},      {111, XK_F12},
    };
    return keys;
}

// The code points of UTF-8 text; a malformed sequence ends the list.
std::vector<char32_t> codePoints(const std::string& text) {
    std::vector<char32_t> points;
    for (std::size_t at = 0; at < text.size();) {
        const UTF8Sequence sequence = utf8SequenceAt(text, at);
        if (!sequence.valid) break;
        points.push_back(utf8CodePoint(std::string_view(text).substr(at, sequence.length)));
        at += sequence.length;
    }
    return points;
}

unsigned int modifierState(const SynthesizedInputEvent::Flags& flags) {
    return (flags.command ? Mod4Mask : 0u) | (flags.control ? ControlMask : 0u) | (flags.option ? Mod1Mask : 0u) |
           (flags.shift ? ShiftMask : 0u);
}

// The state bit of a held button; the horizontal wheel buttons have none.
unsigned buttonMask(unsigned button) { return button <= 5 ? Button1Mask << (button - 1) : 0u; }

bool isMouse(InputKind kind) { return kind != InputKind::scrollWheel && kind != InputKind::keyDown && kind != InputKind::keyUp; }

}  // namespace

struct X11EventPoster::Connection {
    Display* display = nullptr;
    bool trusted = false;
    // A keycode the map leaves empty, lent to characters no key types: the
    // keysym it holds now and when it was last typed (a count of uses).
    struct Spare {
        KeyCode code = 0;
        KeySym held = NoSymbol;
        std::uint64_t lastUse = 0;
    };
    std::vector<Spare> spares;
    std::uint64_t uses = 0;
    // An unmapped window of this client whose property changes tell the
    // server's time, and the time the events sent now carry.
    Window clock = None;
    Atom tick = None;
    Time eventTime = CurrentTime;

    explicit Connection(Display* opened) : display(opened) {
        int event = 0, error = 0, major = 0, minor = 0;
        trusted = XTestQueryExtension(display, &event, &error, &major, &minor);
        findSpares();
        XSetWindowAttributes attributes{};
        attributes.event_mask = PropertyChangeMask;
        clock = XCreateWindow(display, root(), -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent, CWEventMask,
                              &attributes);
        tick = XInternAtom(display, "VELTO_EVENT_TIME", False);
    }
    ~Connection() { XCloseDisplay(display); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Window root() const { return DefaultRootWindow(display); }

    void findSpares() {
        int low = 0, high = 0;
        XDisplayKeycodes(display, &low, &high);
        int perKey = 0;
        KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(low), high - low + 1, &perKey);
        if (!map) return;
        // Every empty one: a receiver that reads its events late looks a
        // character up in the map as it is then, so the more spares there
        // are, the further it may lag before a mapping it still needs is
        // given to another character.
        for (int code = high; code >= low; --code) {
            const KeySym* symbols = map + (code - low) * perKey;
            if (std::all_of(symbols, symbols + perKey, [](KeySym s) { return s == NoSymbol; })) {
                spares.push_back(Spare{static_cast<KeyCode>(code)});
            }
        }
        XFree(map);
    }

    // The spare that holds the keysym now, if one does.
    Spare* holding(KeySym symbol) {
        const auto spare = std::find_if(spares.begin(), spares.end(), [&](const Spare& s) { return s.held == symbol; });
        return spare == spares.end() ? nullptr : &*spare;
    }

    // The spare that types the keysym: the one holding it already, else the
    // one typed longest ago, mapped to it now.
    std::optional<KeyCode> spareFor(KeySym symbol) {
        if (spares.empty()) return std::nullopt;
        Spare* spare = holding(symbol);
        if (!spare) {
            spare = &*std::min_element(spares.begin(), spares.end(),
                                       [](const Spare& a, const Spare& b) { return a.lastUse < b.lastUse; });
            KeySym both[2] = {symbol, symbol};
            XChangeKeyboardMapping(display, spare->code, 2, both, 1);
            // The server takes the new mapping before the event that uses it.
            XSync(display, False);
            spare->held = symbol;
        }
        spare->lastUse = ++uses;
        return spare->code;
    }

    // The keycode that types the keysym, and whether shift must be held.
    std::optional<std::pair<KeyCode, bool>> keycodeFor(KeySym symbol) {
        if (holding(symbol)) return std::pair{*spareFor(symbol), false};
        // A key that has the symbol on its plain or shifted level types it;
        // one that has it further up (behind AltGr) would need more than a
        // modifier state a receiver honours, so the spare takes it.
        if (const KeyCode code = XKeysymToKeycode(display, symbol); code != 0) {
            if (XkbKeycodeToKeysym(display, code, 0, 0) == symbol) return std::pair{code, false};
            if (XkbKeycodeToKeysym(display, code, 0, 1) == symbol) return std::pair{code, true};
        }
        const auto spare = spareFor(symbol);
        if (!spare) return std::nullopt;
        return std::pair{*spare, false};
    }

    // The server's time now. No request answers it, but a property change
    // is stamped with it; once the change is synced its notice is queued.
    Time serverTime() {
        XChangeProperty(display, clock, tick, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
        XSync(display, False);
        XEvent notice;
        return XCheckTypedWindowEvent(display, clock, PropertyNotify, &notice) ? notice.xproperty.time : CurrentTime;
    }

    bool sendTo(Window window, long mask, XEvent& event) {
        return XSendEvent(display, window, False, mask, &event) != 0;
    }

    void fillPointer(XEvent& event, int type, Window window, double x, double y, unsigned state) {
        event.type = type;
        auto& common = event.xbutton;  // button and motion events share the leading fields
        common.display = display;
        common.window = window;
        common.root = root();
        common.subwindow = None;
        common.time = eventTime;
        common.same_screen = True;
        common.x_root = static_cast<int>(std::lround(x));
        common.y_root = static_cast<int>(std::lround(y));
        Window child = None;
        XTranslateCoordinates(display, root(), window, common.x_root, common.y_root, &common.x, &common.y, &child);
        common.state = state;
    }

    bool sendButton(Window window, double x, double y, unsigned button, bool press, unsigned state) {
        XEvent event{};
        fillPointer(event, press ? ButtonPress : ButtonRelease, window, x, y, state);
        event.xbutton.button = button;
        return sendTo(window, press ? ButtonPressMask : ButtonReleaseMask, event);
    }

    bool sendMotion(Window window, double x, double y, unsigned state) {
        XEvent event{};
        fillPointer(event, MotionNotify, window, x, y, state);
        event.xmotion.is_hint = NotifyNormal;
        long mask = PointerMotionMask;
        if (state & Button1Mask) mask |= Button1MotionMask | ButtonMotionMask;
        if (state & Button3Mask) mask |= Button3MotionMask | ButtonMotionMask;
        return sendTo(window, mask, event);
    }

    bool sendKey(Window window, KeyCode code, bool press, unsigned state) {
        XEvent event{};
        event.type = press ? KeyPress : KeyRelease;
        XKeyEvent& key = event.xkey;
        key.display = display;
        key.window = window;
        key.root = root();
        key.subwindow = None;
        key.time = eventTime;
        key.same_screen = True;
        key.keycode = code;
        key.state = state;
        return sendTo(window, press ? KeyPressMask : KeyReleaseMask, event);
    }

    void fakeModifiers(const SynthesizedInputEvent::Flags& flags, bool press) {
        const std::pair<bool, KeySym> keys[] = {{flags.command, XK_Super_L}, {flags.control, XK_Control_L},
                                                {flags.option, XK_Alt_L}, {flags.shift, XK_Shift_L}};
        for (const auto& [held, symbol] : keys) {
            const KeyCode code = XKeysymToKeycode(display, symbol);
            if (held && code != 0) XTestFakeKeyEvent(display, code, press, CurrentTime);
        }
    }
};

X11EventPoster::X11EventPoster(std::string displayName) : displayName_(std::move(displayName)) {}

X11EventPoster::~X11EventPoster() = default;

X11EventPoster::Connection* X11EventPoster::connect() {
    if (connection_) return connection_.get();
    std::string name = displayName_;
    if (name.empty()) {
        const char* environment = std::getenv("DISPLAY");
        name = environment ? environment : "";
    }
    if (name.empty()) return nullptr;
    Display* display = XOpenDisplay(name.c_str());
    if (!display) return nullptr;
    connection_ = std::make_unique<Connection>(display);
    return connection_.get();
}

bool X11EventPoster::isTrusted() {
    std::lock_guard lock(mutex_);
    X11ErrorTrap trap;
    Connection* connection = connect();
    return connection && connection->trusted;
}

void X11EventPoster::warpPointer(double x, double y) {
    std::lock_guard lock(mutex_);
    X11ErrorTrap trap;
    Connection* connection = connect();
    if (!connection) return;
    trap.watch(connection->display);
    XWarpPointer(connection->display, None, connection->root(), 0, 0, 0, 0, static_cast<int>(std::lround(x)),
                 static_cast<int>(std::lround(y)));
    XSync(connection->display, False);
    if (trap.lost()) connection_.reset();
}

void X11EventPoster::prepare(const std::vector<SynthesizedInputEvent>& events) {
    const auto typesText = [](const SynthesizedInputEvent& e) { return e.kind == InputKind::keyDown && !e.text.empty(); };
    // Pointer batches need nothing, and no round trip to the server.
    if (std::none_of(events.begin(), events.end(), typesText)) return;
    std::lock_guard lock(mutex_);
    X11ErrorTrap trap;
    Connection* connection = connect();
    if (!connection) return;
    trap.watch(connection->display);
    for (const SynthesizedInputEvent& event : events) {
        if (!typesText(event)) continue;
        for (const unsigned long symbol : keysymsForText(event.text)) connection->keycodeFor(symbol);
    }
    XSync(connection->display, True);
    if (trap.lost()) connection_.reset();
}

std::optional<unsigned long> X11EventPoster::keysymForKeyCode(std::uint16_t keyCode) {
    const auto found = namedKeys().find(keyCode);
    if (found == namedKeys().end()) return std::nullopt;
    return found->second;
}

std::vector<unsigned long> X11EventPoster::keysymsForText(const std::string& text) {
    std::vector<unsigned long> symbols;
    for (const char32_t point : codePoints(text)) {
        // Latin-1's printable characters are their own keysyms; the rest of
        // Unicode has keysyms offset by 0x01000000.
        const bool latin1 = (point >= 0x20 && point <= 0x7E) || (point >= 0xA0 && point <= 0xFF);
        symbols.push_back(latin1 ? point : 0x01000000UL | point);
    }
    return symbols;
}

bool X11EventPoster::post(const SynthesizedInputEvent& event, const SynthesizedInputDelivery& delivery) {
    using Route = SynthesizedInputDelivery::Route;
    const bool toWindow = delivery.route != Route::display;
    // X window ids are 29 bits; anything wider names no window.
    if (toWindow && (delivery.windowID == 0 || delivery.windowID > std::numeric_limits<std::uint32_t>::max())) {
        return false;
    }
    std::lock_guard lock(mutex_);
    X11ErrorTrap trap;
    Connection* connection = connect();
    if (!connection) return false;
    trap.watch(connection->display);
    if (!toWindow && !connection->trusted) return false;
    Display* display = connection->display;
    const auto window = static_cast<Window>(delivery.windowID);
    const unsigned modifiers = modifierState(event.flags);
    bool sent = true;
    // Receivers count clicks by the time between presses, so sent events
    // carry the server's time as its own would; XTest's get it from the server.
    connection->eventTime = toWindow ? connection->serverTime() : CurrentTime;

    if (isMouse(event.kind)) {
        const bool right = event.kind == InputKind::rightMouseDown || event.kind == InputKind::rightMouseUp ||
                           event.kind == InputKind::rightMouseDragged;
        const unsigned button = right ? Button3 : Button1;
        const unsigned held = right ? Button3Mask : Button1Mask;
        const bool down = event.kind == InputKind::leftMouseDown || event.kind == InputKind::rightMouseDown;
        const bool up = event.kind == InputKind::leftMouseUp || event.kind == InputKind::rightMouseUp;
        const bool dragged = event.kind == InputKind::leftMouseDragged || event.kind == InputKind::rightMouseDragged;
        if (toWindow) {
            if (down || up) {
                sent = connection->sendButton(window, event.x, event.y, button, down, modifiers | (up ? held : 0u));
            } else {
                sent = connection->sendMotion(window, event.x, event.y, modifiers | (dragged ? held : 0u));
            }
        } else {
            XTestFakeMotionEvent(display, -1, static_cast<int>(std::lround(event.x)),
                                 static_cast<int>(std::lround(event.y)), CurrentTime);
            if (down || up) XTestFakeButtonEvent(display, button, down, CurrentTime);
        }
    } else if (event.kind == InputKind::scrollWheel) {
        // Buttons 4 and 5 turn the wheel up and down, 6 and 7 left and right.
        const std::pair<std::int32_t, std::pair<unsigned, unsigned>> axes[] = {
            {event.wheelVertical, {4, 5}}, {event.wheelHorizontal, {6, 7}}};
        for (const auto& [amount, buttons] : axes) {
            const unsigned button = amount > 0 ? buttons.first : buttons.second;
            const std::int64_t steps = std::min<std::int64_t>(std::llabs(amount), kMaxWheelSteps);
            for (std::int64_t step = 0; step < steps && sent; ++step) {
                if (toWindow) {
                    sent = connection->sendButton(window, event.x, event.y, button, true, modifiers) &&
                           connection->sendButton(window, event.x, event.y, button, false,
                                                  modifiers | buttonMask(button));
                } else {
                    XTestFakeButtonEvent(display, button, True, CurrentTime);
                    XTestFakeButtonEvent(display, button, False, CurrentTime);
                }
            }
        }
    } else {
        const bool press = event.kind == InputKind::keyDown;
        std::vector<unsigned long> symbols;
        if (!event.text.empty()) {
            symbols = keysymsForText(event.text);
        } else if (const auto symbol = keysymForKeyCode(event.keyCode)) {
            symbols.push_back(*symbol);
        }
        if (symbols.empty()) return false;
        // A character of several code points: all but the last are typed
        // whole with the press, the last follows the event's own direction.
        const std::size_t typedWhole = symbols.size() - 1;
        for (std::size_t at = 0; at < symbols.size() && sent; ++at) {
            if (!press && at < typedWhole) continue;
            const auto code = connection->keycodeFor(symbols[at]);
            if (!code) return false;
            const unsigned state = modifiers | (code->second ? ShiftMask : 0u);
            const bool both = at < typedWhole;
            if (toWindow) {
                sent = connection->sendKey(window, code->first, press, state);
                if (both && sent) sent = connection->sendKey(window, code->first, false, state);
            } else {
                SynthesizedInputEvent::Flags flags = event.flags;
                flags.shift = flags.shift || code->second;
                if (press) connection->fakeModifiers(flags, true);
                XTestFakeKeyEvent(display, code->first, press, CurrentTime);
                if (both) XTestFakeKeyEvent(display, code->first, False, CurrentTime);
                if (!press || both) connection->fakeModifiers(flags, false);
            }
        }
    }
    // Nothing here reads events beyond the clock's notice, yet every mapping
    // change sends this client notices too; dropped here, they cannot pile
    // up for the host's lifetime.
    XSync(display, True);
    if (trap.lost()) {
        connection_.reset();
        return false;
    }
    return sent && !trap.take();
}

}  // namespace velto
