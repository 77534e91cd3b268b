#include "MacAmbervaleKit/device/ScreenRecordingPermissionError.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "platform/X11CaptureError.hpp"

namespace velto {
namespace {

struct Case {
    std::string domain;
    std::int64_t code;
    std::string description;
    std::string failureReason;
    bool refusal;
};

void expectAll(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        EXPECT_EQ(isScreenRecordingPermissionError(c.domain, c.code, c.description, c.failureReason), c.refusal)
            << c.domain << " " << c.code << " [" << c.description << "] [" << c.failureReason << "]";
    }
}

TEST(ScreenRecordingPermissionErrorTests, ARefusalCodeCountsOnlyInACaptureOrPrivacyDomain) {
    expectAll({
        {"com.apple.ScreenCaptureKit.SCStreamErrorDomain", -3801, "", "", true},
        {"com.apple.ScreenCaptureKit.SCStreamErrorDomain", -3801, "anything at all", "", true},
        {"SCStreamErrorDomain", -3802, "", "", true},
        {"com.apple.TCC", 1002, "", "", true},
        {"SCREENCAPTURE", 1002, "", "", true},
        {"com.apple.ScreenCaptureKit.SCStreamErrorDomain", -3805, "stream stopped", "", false},
        {"com.apple.ScreenCaptureKit.SCStreamErrorDomain", 1003, "", "", false},
        {"X11", -3801, "", "", false},
        {"X11", 1002, "Cannot open X display :0.", "", false},
    });
}

TEST(ScreenRecordingPermissionErrorTests, RefusalPhrasesCountInAnyDomainAndLetterCase) {
    expectAll({
        {"X11", 2, "The user denied Screen Recording", "", true},
        {"X11", 2, "USER DECLINED the request", "", true},
        {"X11", 2, "Declined by the user", "", true},
        {"X11", 2, "The user has denied access", "", true},
        {"X11", 2, "Not Authorised to capture", "", true},
        {"X11", 2, "the TCC database said no", "", true},
        {"X11", 2, "Acesso Não autorizado", "", true},
        {"X11", 2, "ACESSO NÃO AUTORIZADO", "", true},
        {"X11", 2, "gravacao nao autorizada", "", true},
        {"X11", 2, "Cannot open X display :0.", "", false},
    });
}

TEST(ScreenRecordingPermissionErrorTests, TheFailureReasonIsReadAsWellAsTheDescription) {
    expectAll({
        {"X11", 2, "The operation could not be completed", "Not authorized", true},
        {"X11", 2, "Capture", "is not allowed", true},
        {"X11", 2, "The operation could not be completed", "Try again later", false},
    });
}

TEST(ScreenRecordingPermissionErrorTests, AMentionOfScreenRecordingNeedsAWordOfRefusal) {
    expectAll({
        {"X11", 2, "Screen Recording is required", "", true},
        {"X11", 2, "This app requires Screen Recording", "", true},
        {"X11", 2, "screen recording disabled", "", true},
        {"X11", 2, "Screen Recording was turned off", "", true},
        {"X11", 2, "Screen Recording is not allowed", "", true},
        {"X11", 2, "Screen Recording succeeded", "", false},
        {"X11", 2, "screen recording stopped", "", false},
        // Missing is not one of the refusal words.
        {"X11", 2, "Screen Recording permission is missing", "", false},
    });
}

TEST(ScreenRecordingPermissionErrorTests, CaptureIsARefusalOnlyWithNotAllowed) {
    expectAll({
        {"X11", 2, "CAPTURE NOT ALLOWED", "", true},
        {"X11", 2, "Capture of this window is Not Allowed", "", true},
        {"X11", 2, "capture failed", "", false},
        {"X11", 2, "not allowed", "", false},
    });
}

TEST(ScreenRecordingPermissionErrorTests, AnXDisplayThatRefusesTheCaptureConnectionIsADenial) {
    const Error refused = X11CaptureError::refused("Authorization required, but no authorization protocol specified");
    EXPECT_TRUE(isScreenRecordingPermissionError(refused.domain(), refused.code(), refused.message(), ""));
    const Error gone = X11CaptureError::lost(":3");
    EXPECT_FALSE(isScreenRecordingPermissionError(gone.domain(), gone.code(), gone.message(), ""));
}

}  // namespace
}  // namespace velto
