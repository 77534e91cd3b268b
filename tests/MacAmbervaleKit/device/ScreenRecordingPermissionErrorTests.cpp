#include "MacAmbervaleKit/device/ScreenRecordingPermissionError.hpp"

#include <gtest/gtest.h>

namespace velto {
namespace {

TEST(ScreenRecordingPermissionErrorTests, TellsRefusalsFromOtherFailures) {
    struct Case {
        std::string domain;
        std::int64_t code;
        std::string description;
        bool refusal;
    };
    const std::vector<Case> cases{
        {"com.apple.ScreenCaptureKit.SCStreamErrorDomain", -3801, "", true},
        {"SCStreamErrorDomain", -3802, "", true},
        {"com.apple.TCC", 1002, "", true},
        {"com.apple.ScreenCaptureKit.SCStreamErrorDomain", -3805, "stream stopped", false},
        {"X11", -3801, "", false},
        {"X11", 2, "Screen Recording permission is missing", true},
        {"X11", 2, "The user denied Screen Recording", true},
        {"X11", 2, "Cannot open X display :0.", false},
        {"X11", 2, "screen recording stopped", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isScreenRecordingPermissionError(c.domain, c.code, c.description), c.refusal)
            << c.domain << " " << c.code << " " << c.description;
    }
}

}  // namespace
}  // namespace velto
