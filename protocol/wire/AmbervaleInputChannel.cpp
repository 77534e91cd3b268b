#include "protocol/wire/AmbervaleInputChannel.hpp"

#include <algorithm>
#include <array>

namespace velto::AmbervaleInputChannel {

bool isSupportedEventType(std::string_view type) {
    static constexpr std::array<std::string_view, 10> kSupported{
        "down", "up", "move", "tap", "swipe", "home", "lock", "appSwitcher", "typeText", "key"};
    return std::find(kSupported.begin(), kSupported.end(), type) != kSupported.end();
}

}  // namespace velto::AmbervaleInputChannel
