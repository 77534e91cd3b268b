#include "MacAmbervaleKit/agent/AmbervaleAgentStreamMethods.hpp"

#include "MacAmbervaleKit/agent/AmbervaleAgentParams.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentServer.hpp"
#include "MacAmbervaleKit/core/BlockingWork.hpp"
#include "protocol/wire/AmbervaleStreamInfo.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

using Result = boost::asio::awaitable<AmbervaleJSON>;

Result streamInfo(AmbervaleAgentServer& server) {
    IMediaSessionRouter& router = server.mediaRouter();
    const auto engine = server.currentEngine();
    AmbervaleStreamInfo info;
    info.mediaPort = server.mediaPort;
    info.width = engine->frameWidth();
    info.height = engine->frameHeight();
    info.transport = AmbervaleStreamInfo::kFramedJPEG;
    info.sessionKey = router.defaultKey();
    info.sessionCount = static_cast<std::int64_t>(router.sessionCount());
    info.sessionLimit = static_cast<std::int64_t>(router.sessionCeiling());
    info.inputPort = server.inputPort;
    co_return AmbervaleJSON::fromEncodable(info);
}

Result currentTarget(const AmbervaleAgentServer& server) {
    co_return AmbervaleJSON::fromEncodable(server.currentStreamTarget());
}

Result offerAnswer(const AmbervaleAgentServer& server) {
    co_return AmbervaleJSON(AmbervaleJSON::Object{
        {"type", "answer"},
        {"sdp", std::string(AmbervaleAgentStreamMethods::kAnswerSDP)},
        {"transport", std::string(AmbervaleStreamInfo::kFramedJPEG)},
        {"mediaPort", static_cast<std::int64_t>(server.mediaPort)},
    });
}

Result accepted() { co_return AmbervaleJSON(true); }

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

// A simulator is booted first and becomes the server's focus; its name comes
// from the device list, or from the request's label when the list cannot
// say. Any other target goes to the router as sent, which refuses one that
// names nothing.
Result setTarget(AmbervaleAgentServer& server, const AmbervaleAgentCall& call) {
    const AmbervaleAgentParams params(call.request);
    const AmbervaleStreamTarget target = requestedTarget(params);
    // The media port's rule for viewers, before anything starts capturing.
    if (UnicodeText::lowercased(target.kind) != AmbervaleStreamTarget::kSimulator &&
        !server.gates().mayWatchDesktop(call.connection)) {
        AmbervaleAgentGates::refuseTeammate(AmbervaleAgentStreamMethods::kMemberDesktopRefusal);
    }
    if (target.kind != AmbervaleStreamTarget::kSimulator || !target.udid || target.udid->empty()) {
        co_await server.activateMediaSession(target);
        co_return AmbervaleJSON::fromEncodable(server.currentStreamTarget());
    }
    // A teammate's tool runs in its sandbox; where that cannot be made, the
    // request is refused rather than carried on with the label.
    auto service = call.teammate ? server.simctlService()->forTeammate(call.teammate) : server.simctlService();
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
    std::optional<std::string> name = co_await BlockingWork::run(std::move(ensureBooted));
    if (!name) name = target.label;
    server.lastFocusedDeviceName = name;
    server.lastFocusedDeviceUDID = target.udid;
    co_await server.activateMediaSession(AmbervaleStreamTarget::simulator(target.udid, name));
    co_return AmbervaleJSON::fromEncodable(server.currentStreamTarget());
}

}  // namespace

void AmbervaleAgentStreamMethods::route(AmbervaleAgentServer& server) {
    auto& dispatcher = server.dispatcher();
    // Each handler hands back a coroutine of a free function: a coroutine
    // lambda would keep a pointer to the stored handler while it waits.
    dispatcher.route(AmbervaleRPCMethod::streamInfo, [&server](const AmbervaleAgentCall&) { return streamInfo(server); });
    dispatcher.route(AmbervaleRPCMethod::macStreamGetTarget,
                     [&server](const AmbervaleAgentCall&) { return currentTarget(server); });
    dispatcher.route(AmbervaleRPCMethod::macStreamSetTarget,
                     [&server](const AmbervaleAgentCall& call) { return setTarget(server, call); });
    dispatcher.route(AmbervaleRPCMethod::webrtcOffer, [&server](const AmbervaleAgentCall&) { return offerAnswer(server); });
    // Whatever an answer, a candidate or a hang-up carries, there is no
    // WebRTC session for it to change.
    for (auto method : {AmbervaleRPCMethod::webrtcAnswer, AmbervaleRPCMethod::webrtcIce,
                        AmbervaleRPCMethod::webrtcHangup}) {
        dispatcher.route(method, [](const AmbervaleAgentCall&) { return accepted(); });
    }
}

}  // namespace velto
