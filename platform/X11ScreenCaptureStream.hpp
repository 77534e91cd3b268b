#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/IScreenCaptureStream.hpp"

namespace velto {

// A capture stream on an X display (the one named by $DISPLAY unless
// another name is given). Each stream has its own connection and thread,
// which ticks at the configured frame rate; nothing of it runs on the
// caller's thread, so a stalled server stalls only the stream.
//
// The thread ends by itself after stop() or a stop error and frees the
// connection; neither stop() nor the destructor waits for it, since a
// stalled server could hold it in a call for any time. stop() waits only for
// a handler call under way, which returns at once.
class X11ScreenCaptureStream final : public IScreenCaptureStream {
public:
    explicit X11ScreenCaptureStream(std::optional<std::string> displayName = std::nullopt);
    ~X11ScreenCaptureStream() override;
    X11ScreenCaptureStream(const X11ScreenCaptureStream&) = delete;
    X11ScreenCaptureStream& operator=(const X11ScreenCaptureStream&) = delete;

    void start(ScreenCaptureConfiguration configuration, ScreenCaptureHandlers handlers,
               Completion completion) override;
    void stop() override;
    void deliverNextFrame() override;
    void targetBounds(BoundsCompletion completion) override;

private:
    struct Shared;
    static void run(std::shared_ptr<Shared> shared, std::string displayName,
                    ScreenCaptureConfiguration configuration, Completion completion);

    std::string displayName_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace velto
