#include "MacAmbervaleKit/agent/AmbervaleAgentStreamMethods.hpp"

#include "MacAmbervaleKit/agent/AmbervaleAgentGates.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentMethodContext.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentParams.hpp"
#include "MacAmbervaleKit/core/BlockingWork.hpp"
#include "MacAmbervaleKit/device/SimctlService.hpp"
#include "platform/TeammateSandbox.hpp"
#include "protocol/wire/AmbervaleStreamInfo.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

using Result = boost::asio::awaitable<AmbervaleJSON>;

Result streamInfo(AmbervaleAgentMethodContext& context, const AmbervaleAgentCall&) {
    IMediaSessionRouter& router = context.mediaRouter();
    const auto engine = context.currentEngine();
    const AmbervaleAgentMethodContext::Ports ports = context.ports();
    AmbervaleStreamInfo info;
    info.mediaPort = ports.media;
    info.width = engine->frameWidth();
    info.height = engine->frameHeight();
    info.transport = AmbervaleStreamInfo::kFramedJPEG;
    info.sessionKey = router.defaultKey();
    info.sessionCount = static_cast<std::int64_t>(router.sessionCount());
    info.sessionLimit = static_cast<std::int64_t>(router.sessionCeiling());
    info.inputPort = ports.input;
    co_return AmbervaleJSON::fromEncodable(info);
}

Result currentTarget(AmbervaleAgentMethodContext& context, const AmbervaleAgentCall&) {
    co_return AmbervaleJSON::fromEncodable(context.currentStreamTarget());
}

Result offerAnswer(AmbervaleAgentMethodContext& context, const AmbervaleAgentCall&) {
    co_return AmbervaleJSON(AmbervaleJSON::Object{
        {"type", "answer"},
        {"sdp", std::string(AmbervaleAgentStreamMethods::kAnswerSDP)},
        {"transport", std::string(AmbervaleStreamInfo::kFramedJPEG)},
        {"mediaPort", static_cast<std::int64_t>(context.ports().media)},
    });
}

// Whatever an answer, a candidate or a hang-up carries, there is no WebRTC
// session for it to change.
Result accepted(AmbervaleAgentMethodContext&, const AmbervaleAgentCall&) { co_return AmbervaleJSON(true); }

AmbervaleStreamTarget requestedTarget(const AmbervaleAgentParams& params) {
    AmbervaleStreamTarget target;
    target.kind = params.string("kind").value_or(std::string(AmbervaleStreamTarget::kSimulator));
    target.windowID = params.numberInteger("windowID");
    target.displayID = params.numberInteger("displayID");
    target.bundleID = params.string("bundleID");
    target.udid = params.string("udid");
    target.label = params.string("label");
    return target;
}

// A simulator is booted first and becomes the focus; its name comes
// from the device list, or from the request's label when the list cannot
// say. Any other target goes to the router as sent, which refuses one that
// names nothing.
Result setTarget(AmbervaleAgentMethodContext& context, const AmbervaleAgentCall& call) {
    const AmbervaleAgentParams params(call.request);
    const AmbervaleStreamTarget target = requestedTarget(params);
    // The media port's rule for viewers, before anything starts capturing.
    if (UnicodeText::lowercased(target.kind) != AmbervaleStreamTarget::kSimulator &&
        !call.caller.mayWatchDesktop()) {
        AmbervaleAgentGates::refuseTeammate(AmbervaleAgentStreamMethods::kMemberDesktopRefusal);
    }
    if (target.kind != AmbervaleStreamTarget::kSimulator || !target.udid || target.udid->empty()) {
        co_await context.activateMediaSession(target);
        co_return AmbervaleJSON::fromEncodable(context.currentStreamTarget());
    }
    // A teammate's tool runs in its sandbox; where that cannot be made, the
    // request is refused rather than carried on with the label.
    auto service = call.teammate ? context.simctlService()->forTeammate(call.teammate) : context.simctlService();
    auto ensureBooted = [service, udid = *target.udid,
                         environment = call.tenantEnvironment]() -> std::optional<std::string> {
        try {
            return service->ensureBooted(udid, environment);
        } catch (const TeammateSandboxError&) {
            throw;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    std::optional<std::string> name = co_await BlockingWork::runAlone(std::move(ensureBooted));
    if (!name) name = target.label;
    context.setFocusedDevice(name, target.udid);
    co_await context.activateMediaSession(AmbervaleStreamTarget::simulator(target.udid, name));
    co_return AmbervaleJSON::fromEncodable(context.currentStreamTarget());
}

}  // namespace

std::span<const AmbervaleAgentMethodEntry> AmbervaleAgentStreamMethods::methods() {
    static constexpr AmbervaleAgentMethodEntry table[] = {
        {AmbervaleRPCMethod::streamInfo, streamInfo},
        {AmbervaleRPCMethod::macStreamGetTarget, currentTarget},
        {AmbervaleRPCMethod::macStreamSetTarget, setTarget},
        {AmbervaleRPCMethod::webrtcOffer, offerAnswer},
        {AmbervaleRPCMethod::webrtcAnswer, accepted},
        {AmbervaleRPCMethod::webrtcIce, accepted},
        {AmbervaleRPCMethod::webrtcHangup, accepted},
    };
    return table;
}

}  // namespace velto
