#pragma once

#include <span>

#include <string_view>
#include "MacAmbervaleKit/agent/AmbervaleAgentMethodEntry.hpp"

namespace velto {


// "stream.info", "mac.stream.setTarget", "mac.stream.getTarget" and the four
// "webrtc.*" methods: where a client watches the default capture session and
// what it shows. The WebRTC methods only keep older clients working: they
// point them at the framed JPEG stream of the media port and make no WebRTC
// session.
//
// A teammate whose role is neither owner nor admin points the stream at
// simulators only, as the media port lets its viewers watch simulators only.
class AmbervaleAgentStreamMethods {
public:
    // Why "mac.stream.setTarget" refuses such a teammate a window or display.
    static constexpr std::string_view kMemberDesktopRefusal =
        "a member teammate streams simulators only, not the owner's windows and displays";

    // The session description "webrtc.offer" answers with.
    static constexpr std::string_view kAnswerSDP = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=Velto\r\nt=0 0\r\n";

    // The seven methods, for the dispatcher's table.
    static std::span<const AmbervaleAgentMethodEntry> methods();
};

}  // namespace velto
