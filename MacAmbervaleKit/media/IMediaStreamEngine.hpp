#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "MacAmbervaleKit/device/IInputSessionEngine.hpp"
#include "MacAmbervaleKit/media/AutomationEngine.hpp"
#include "MacAmbervaleKit/media/IMediaViewerConnection.hpp"
#include "protocol/wire/AmbervaleStreamTarget.hpp"
#include "protocol/wire/AmbervaleTouchEvent.hpp"

namespace velto {

// What the agent server and the session router ask of one capture session's
// engine. Lives on the main actor. What automations use of it, switching the
// target and applying input, is its AutomationEngine side; what the input
// port uses, its IInputSessionEngine side.
class IMediaStreamEngine : public AutomationEngine, public IInputSessionEngine {
public:
    // Both sides apply input alike: one event, one engine; the input port's
    // also says whose client sent it.
    using AutomationEngine::handleTouchEvent;
    using IInputSessionEngine::handleTouchEvent;

    using Viewer = std::shared_ptr<IMediaViewerConnection>;

    // What a viewer negotiated, carried along when it moves to another
    // session so it keeps its codec and its status messages.
    struct ViewerNegotiation {
        bool wantsH264 = false;
        bool understandsStatus = false;
        bool operator==(const ViewerNegotiation&) const = default;
    };

    // The router's hooks; the engine calls each on the main actor.
    using CapacityProvider = std::function<std::pair<std::int64_t, std::int64_t>()>;
    using PermissionChange = std::function<void(bool granted, const std::string& message)>;
    using ViewerCountChange = std::function<void(std::int64_t count)>;
    using TargetRequest = std::function<void(const Viewer& viewer, const std::string& key)>;
    using ForeignInput = std::function<void(const AmbervaleTouchEvent& event, const Viewer& viewer,
                                            const std::string& udid)>;

    // The engine's target with its defaults filled in: a simulator target
    // carries the preferred device (label "Simulator" without one), window
    // and display targets a "Window <id>" / "Display <id>" label.
    virtual AmbervaleStreamTarget currentTarget() const = 0;
    // Makes that simulator the one the engine shows; a window or display
    // target keeps the engine and only the preference is remembered.
    virtual void focusDevice(const std::string& name, const std::optional<std::string>& udid) = 0;
    // Forgets the preferred simulator and points back at the default one.
    virtual void resetTarget() = 0;

    // The size of the frames the engine sends now; 0 before the first one.
    virtual std::int64_t frameWidth() const = 0;
    virtual std::int64_t frameHeight() const = 0;

    // Capture: start begins it (or keeps it running), stop ends it and every
    // viewer's connection with it.
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual bool isCapturing() const = 0;
    // The session key the engine names in its log lines and refusals.
    virtual void setSessionLabel(const std::string& label) = 0;

    // Viewers, in order of admission.
    virtual std::size_t viewerCount() const = 0;
    virtual bool hasViewer(const IMediaViewerConnection& viewer) const = 0;
    virtual ViewerNegotiation viewerNegotiation(const IMediaViewerConnection& viewer) const = 0;
    // Admits the viewer when the capacity allows, else refuses it with
    // "viewer-ceiling" and closes it; answers whether it was admitted.
    virtual bool attachViewer(Viewer viewer) = 0;
    // Drops the viewer's state; cancel closes its connection too, which a
    // move to another session does not want. A viewer it lacks is ignored.
    virtual void detachViewer(const IMediaViewerConnection& viewer, bool cancel) = 0;
    virtual void restoreViewerModes(ViewerNegotiation negotiation, const IMediaViewerConnection& viewer) = 0;

    virtual void setCapacityProvider(CapacityProvider provider) = 0;
    virtual void setOnPermissionChange(PermissionChange handler) = 0;
    virtual void setOnViewerCountChange(ViewerCountChange handler) = 0;
    virtual void setTargetRequestHandler(TargetRequest handler) = 0;
    virtual void setForeignInputHandler(ForeignInput handler) = 0;
};

}  // namespace velto
