#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MacAmbervaleKit/media/IMediaStreamEngine.hpp"
#include "protocol/wire/AmbervaleFraming.hpp"
#include "protocol/wire/AmbervaleJSON.hpp"
#include "protocol/wire/Error.hpp"

namespace velto::test {

// A media-port viewer that records what it was sent. A send completes at
// once unless the test holds completions back.
class RecordingViewerConnection final : public IMediaViewerConnection {
public:
    void send(std::shared_ptr<const Bytes> payload, SendCompletion completion) override {
        sent.emplace_back(payload->begin(), payload->end());
        if (completion) completion(std::nullopt);
    }
    void cancel() override { cancelled = true; }

    // The payloads sent, in order.
    std::vector<std::string> sent;
    bool cancelled = false;
};

// A capture engine that keeps only what the router reads and writes: its
// viewers, capture flag, label, targets and the hooks installed on it. It
// admits viewers through the capacity hook like a real engine.
class FakeMediaStreamEngine final : public IMediaStreamEngine {
public:
    explicit FakeMediaStreamEngine(AmbervaleStreamTarget target = AmbervaleStreamTarget::simulator(std::nullopt,
                                                                                                   "Simulator"))
        : target_(std::move(target)) {}

    boost::asio::awaitable<void> setTarget(AmbervaleStreamTarget target) override {
        appliedTargets.push_back(target);
        if (refuseTargets) throw Error("Media", 3, "displayID out of range");
        target_ = target;
        co_return;
    }
    void handleTouchEvent(const AmbervaleTouchEvent&) override {}
    void handleTouchEvent(const AmbervaleTouchEvent&, const std::optional<std::string>&) override {}
    AmbervaleStreamTarget currentTarget() const override { return target_; }
    void focusDevice(const std::string& name, const std::optional<std::string>& udid) override {
        focused.push_back(name + "/" + udid.value_or(""));
    }
    void resetTarget() override {}
    std::optional<std::string> preferredDeviceUDID() const override { return std::nullopt; }
    std::int64_t frameWidth() const override { return 1280; }
    std::int64_t frameHeight() const override { return 720; }
    AmbervaleInputGeometry inputGeometry() const override { return {}; }

    void start() override {
        capturing = true;
        ++starts;
    }
    void stop() override {
        capturing = false;
        ++stops;
    }
    bool isCapturing() const override { return capturing; }
    void setSessionLabel(const std::string& label) override { sessionLabel = label; }

    std::size_t viewerCount() const override { return viewers.size(); }
    bool hasViewer(const IMediaViewerConnection& viewer) const override {
        return std::any_of(viewers.begin(), viewers.end(), [&](const Viewer& held) { return held.get() == &viewer; });
    }
    ViewerNegotiation viewerNegotiation(const IMediaViewerConnection& viewer) const override {
        return hasViewer(viewer) ? negotiation : ViewerNegotiation{};
    }
    bool attachViewer(Viewer viewer) override {
        const auto [active, limit] = capacity ? capacity() : std::pair<std::int64_t, std::int64_t>{0, 5};
        if (active >= limit) {
            viewer->cancel();
            return false;
        }
        viewers.push_back(std::move(viewer));
        if (onViewerCountChange) onViewerCountChange(static_cast<std::int64_t>(viewers.size()));
        if (onAttached) onAttached();
        return true;
    }
    void detachViewer(const IMediaViewerConnection& viewer, bool cancel) override {
        auto held = std::find_if(viewers.begin(), viewers.end(), [&](const Viewer& v) { return v.get() == &viewer; });
        if (held == viewers.end()) return;
        if (cancel) (*held)->cancel();
        viewers.erase(held);
        if (onViewerCountChange) onViewerCountChange(static_cast<std::int64_t>(viewers.size()));
    }
    void restoreViewerModes(ViewerNegotiation restored, const IMediaViewerConnection&) override {
        restoredModes.push_back(restored);
    }

    void setCapacityProvider(CapacityProvider provider) override { capacity = std::move(provider); }
    void setOnPermissionChange(PermissionChange handler) override { onPermissionChange = std::move(handler); }
    void setOnViewerCountChange(ViewerCountChange handler) override { onViewerCountChange = std::move(handler); }
    void setTargetRequestHandler(TargetRequest handler) override { targetRequest = std::move(handler); }
    void setForeignInputHandler(ForeignInput handler) override { foreignInput = std::move(handler); }

    // Ends a viewer's connection the way the engine does when it reads the
    // end of the stream.
    void viewerDisconnects(const IMediaViewerConnection& viewer) { detachViewer(viewer, true); }

    bool capturing = false;
    int starts = 0;
    int stops = 0;
    bool refuseTargets = false;
    std::string sessionLabel;
    std::vector<Viewer> viewers;
    ViewerNegotiation negotiation;
    std::vector<ViewerNegotiation> restoredModes;
    std::vector<AmbervaleStreamTarget> appliedTargets;
    std::vector<std::string> focused;
    // Told after each admission, for tests that wait for a viewer to arrive.
    std::function<void()> onAttached;
    CapacityProvider capacity;
    PermissionChange onPermissionChange;
    ViewerCountChange onViewerCountChange;
    TargetRequest targetRequest;
    ForeignInput foreignInput;

private:
    AmbervaleStreamTarget target_;
};

}  // namespace velto::test
