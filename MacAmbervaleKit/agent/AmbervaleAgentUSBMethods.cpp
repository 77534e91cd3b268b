#include "MacAmbervaleKit/agent/AmbervaleAgentUSBMethods.hpp"

#include <cmath>

#include "MacAmbervaleKit/agent/AmbervaleAgentMethodContext.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentParams.hpp"
#include "MacAmbervaleKit/core/BlockingWork.hpp"
#include "MacAmbervaleKit/isolation/ClientUSBShares.hpp"
#include "protocol/wire/Error.hpp"

namespace velto {
namespace {

using Result = boost::asio::awaitable<AmbervaleJSON>;
using SharesSource = AmbervaleAgentMethodContext::Source<ClientUSBShares>;

Result listShares(AmbervaleAgentMethodContext& context, const AmbervaleAgentCall&) {
    const SharesSource source = context.usbShares();
    AmbervaleJSON::Array listed;
    for (const auto& share : source().listUSBShares()) listed.push_back(AmbervaleJSON::fromEncodable(share));
    co_return AmbervaleJSON(std::move(listed));
}

// A TCP port: a whole number 1...65535, as a JSON number or decimal text.
// A fraction or a larger number is refused rather than cut to fit, since
// it ends up in a script the user sources.
std::optional<std::int64_t> tcpPort(const AmbervaleAgentParams& params, std::string_view name) {
    const AmbervaleJSON* value = params.param(name);
    if (!value) return std::nullopt;
    if (const auto number = value->numberValue(); number && *number != std::trunc(*number)) return std::nullopt;
    const auto port = params.integer(name);
    if (!port || *port < 1 || *port > 65535) return std::nullopt;
    return port;
}

Result announceShare(AmbervaleAgentMethodContext& context, const AmbervaleAgentCall& call) {
    const SharesSource source = context.usbShares();
    const AmbervaleAgentParams params(call.request);
    AmbervaleUSBClientShare share;
    share.id = params.text("id");
    share.kind = params.text("kind");
    share.name = params.text("name");
    const auto port = tcpPort(params, "macPort");
    if (share.id.empty() || share.kind.empty() || share.name.empty() || !port) {
        throw Error("AmbervaleAgent", -32602, "usb.clientShares.announce requires id, kind, name, macPort");
    }
    share.macPort = *port;
    share.detail = params.string("detail");
    share.clientLabel = params.string("clientLabel");
    auto add = [source, share] { source().addUSBShare(share); };
    co_await BlockingWork::run(call.caller.party, std::move(add));
    co_return AmbervaleJSON::fromEncodable(share);
}

Result endShare(AmbervaleAgentMethodContext& context, const AmbervaleAgentCall& call) {
    const SharesSource source = context.usbShares();
    const std::string id = AmbervaleAgentParams(call.request).text("id");
    if (id.empty()) throw Error("AmbervaleAgent", -32602, "usb.clientShares.end requires params.id");
    auto remove = [source, id] { source().removeUSBShare(id); };
    co_await BlockingWork::run(call.caller.party, std::move(remove));
    co_return AmbervaleJSON(true);
}

}  // namespace

std::span<const AmbervaleAgentMethodEntry> AmbervaleAgentUSBMethods::methods() {
    static constexpr AmbervaleAgentMethodEntry table[] = {
        {AmbervaleRPCMethod::usbClientSharesList, listShares},
        {AmbervaleRPCMethod::usbClientSharesAnnounce, announceShare},
        {AmbervaleRPCMethod::usbClientSharesEnd, endShare},
    };
    return table;
}

}  // namespace velto
