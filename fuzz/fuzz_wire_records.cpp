// The records that arrive as JSON from clients and the cloud (request
// parameters, input channel messages, the cloud's address records, ...):
// arbitrary text through the JSON reader and one record's decoder. The first
// byte picks the record. What decodes must encode, and its encoding must
// decode to a record that encodes the same again; anything else must end in
// a clear error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "protocol/wire/AmbervaleAutomation.hpp"
#include "protocol/wire/AmbervaleAutomationStep.hpp"
#include "protocol/wire/AmbervaleHostAgentEvent.hpp"
#include "protocol/wire/AmbervaleHostAgentPollResult.hpp"
#include "protocol/wire/AmbervaleHostAgentStartRequest.hpp"
#include "protocol/wire/AmbervaleHostInfo.hpp"
#include "protocol/wire/AmbervaleInputAck.hpp"
#include "protocol/wire/AmbervaleInputDevice.hpp"
#include "protocol/wire/AmbervaleInputError.hpp"
#include "protocol/wire/AmbervaleInputHello.hpp"
#include "protocol/wire/AmbervaleInputRequest.hpp"
#include "protocol/wire/AmbervaleJSON.hpp"
#include "protocol/wire/AmbervaleListeningPort.hpp"
#include "protocol/wire/AmbervaleMCPCallResult.hpp"
#include "protocol/wire/AmbervaleMCPServer.hpp"
#include "protocol/wire/AmbervaleMCPTool.hpp"
#include "protocol/wire/AmbervaleMacApp.hpp"
#include "protocol/wire/AmbervaleMacDisplay.hpp"
#include "protocol/wire/AmbervaleMacScript.hpp"
#include "protocol/wire/AmbervaleMacScriptRunResult.hpp"
#include "protocol/wire/AmbervaleMacWindow.hpp"
#include "protocol/wire/AmbervaleMediaSessionInfo.hpp"
#include "protocol/wire/AmbervaleRPCError.hpp"
#include "protocol/wire/AmbervaleRPCRequest.hpp"
#include "protocol/wire/AmbervaleRPCResponse.hpp"
#include "protocol/wire/AmbervaleSigningIdentity.hpp"
#include "protocol/wire/AmbervaleSigningStatus.hpp"
#include "protocol/wire/AmbervaleSimulatorInfo.hpp"
#include "protocol/wire/AmbervaleSkillContent.hpp"
#include "protocol/wire/AmbervaleSkillPack.hpp"
#include "protocol/wire/AmbervaleStreamInfo.hpp"
#include "protocol/wire/AmbervaleStreamRefusal.hpp"
#include "protocol/wire/AmbervaleStreamStatus.hpp"
#include "protocol/wire/AmbervaleStreamTarget.hpp"
#include "protocol/wire/AmbervaleTouchEvent.hpp"
#include "protocol/wire/AmbervaleUSBClientShare.hpp"
#include "protocol/wire/AmbervaleWorkerCapacity.hpp"
#include "protocol/wire/CloudDirectAddress.hpp"
#include "protocol/wire/PadLinkHelloResult.hpp"
#include "protocol/wire/PadLinkPendingJoin.hpp"
#include "protocol/wire/PadLinkRPCNotification.hpp"
#include "protocol/wire/PadLinkSessionSnapshot.hpp"
#include "protocol/wire/Error.hpp"
#include "protocol/wire/JSONText.hpp"
#include "RecordFuzzing.hpp"

using namespace velto;

namespace {

template <typename Record>
void roundTrip(const Json& json) {
    std::optional<Record> record;
    try {
        record.emplace(Record::fromJSON(json));
    } catch (const Error&) {
        return;  // refused: what a client would be told
    }
    std::string encoded;
    try {
        encoded = writeCompactJSON(record->toJSON());
    } catch (const Error&) {
        // A number JSON cannot hold (AmbervaleJSON refuses to encode it).
        return;
    }
    const Record again = Record::fromJSON(parseJSON(encoded));
    if (writeCompactJSON(again.toJSON()) != encoded) std::abort();
}

constexpr fuzz::RecordDecoder kDecoders[] = {
    &roundTrip<AmbervaleAutomation>,
    &roundTrip<AmbervaleAutomationStep>,
    &roundTrip<AmbervaleHostAgentEvent>,
    &roundTrip<AmbervaleHostAgentPollResult>,
    &roundTrip<AmbervaleHostAgentStartRequest>,
    &roundTrip<AmbervaleHostInfo>,
    &roundTrip<AmbervaleInputAck>,
    &roundTrip<AmbervaleInputDevice>,
    &roundTrip<AmbervaleInputError>,
    &roundTrip<AmbervaleInputHello>,
    &roundTrip<AmbervaleInputRequest>,
    &roundTrip<AmbervaleJSON>,
    &roundTrip<AmbervaleListeningPort>,
    &roundTrip<AmbervaleMCPCallResult>,
    &roundTrip<AmbervaleMCPServer>,
    &roundTrip<AmbervaleMCPTool>,
    &roundTrip<AmbervaleMacApp>,
    &roundTrip<AmbervaleMacDisplay>,
    &roundTrip<AmbervaleMacScript>,
    &roundTrip<AmbervaleMacScriptRunResult>,
    &roundTrip<AmbervaleMacWindow>,
    &roundTrip<AmbervaleMediaSessionInfo>,
    &roundTrip<AmbervaleRPCError>,
    &roundTrip<AmbervaleRPCRequest>,
    &roundTrip<AmbervaleRPCResponse>,
    &roundTrip<AmbervaleSigningIdentity>,
    &roundTrip<AmbervaleSigningStatus>,
    &roundTrip<AmbervaleSimulatorInfo>,
    &roundTrip<AmbervaleSkillContent>,
    &roundTrip<AmbervaleSkillPack>,
    &roundTrip<AmbervaleStreamInfo>,
    &roundTrip<AmbervaleStreamRefusal>,
    &roundTrip<AmbervaleStreamStatus>,
    &roundTrip<AmbervaleStreamTarget>,
    &roundTrip<AmbervaleTouchEvent>,
    &roundTrip<AmbervaleUSBClientShare>,
    &roundTrip<AmbervaleWorkerCapacity>,
    &roundTrip<CloudDirectAddress>,
    &roundTrip<PadLinkHelloResult>,
    &roundTrip<PadLinkPendingJoin>,
    &roundTrip<PadLinkRPCNotification>,
    &roundTrip<PadLinkSessionSnapshot>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzz::feedRecordDecoder(kDecoders, data, size);
}
