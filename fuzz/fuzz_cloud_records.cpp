// The records the cloud API answers with, and the proxy records it carries:
// arbitrary text through the JSON reader and one record's decoder. The first
// byte picks the record. What decodes must encode (where the record has a
// written form) to JSON that decodes to an equal record and encodes the same
// again; the derived properties must hold up on whatever decoded; anything
// else must end in a clear error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "protocol/cloud/CloudAck.hpp"
#include "protocol/cloud/CloudAmbervaleRelease.hpp"
#include "protocol/cloud/CloudBugReportAck.hpp"
#include "protocol/cloud/CloudCapabilityTicket.hpp"
#include "protocol/cloud/CloudDevice.hpp"
#include "protocol/cloud/CloudDevicesWrap.hpp"
#include "protocol/cloud/CloudIsolationGrant.hpp"
#include "protocol/cloud/CloudIsolationResponse.hpp"
#include "protocol/cloud/CloudJWKS.hpp"
#include "protocol/cloud/CloudProfileWrap.hpp"
#include "protocol/cloud/CloudRelaySession.hpp"
#include "protocol/cloud/CloudReleasesWrap.hpp"
#include "protocol/cloud/CloudTeamInvite.hpp"
#include "protocol/cloud/CloudTeamMember.hpp"
#include "protocol/cloud/CloudTeamSnapshot.hpp"
#include "protocol/cloud/CloudTeamSummary.hpp"
#include "protocol/cloud/CloudTokens.hpp"
#include "protocol/cloud/CloudUser.hpp"
#include "protocol/proxy/DeviceProxyState.hpp"
#include "protocol/proxy/ProxyProfile.hpp"
#include "protocol/wire/Error.hpp"
#include "protocol/wire/JSONText.hpp"
#include "RecordFuzzing.hpp"

using namespace velto;

namespace {

// Derived properties of what decoded; they must not fail on any value.
void exercise(const CloudDevice& device) {
    (void)device.hasDirectRoute();
    (void)device.isReachable();
    (void)device.pathInputs();
    (void)std::hash<CloudDevice>{}(device);
}
void exercise(const CloudIsolationGrant& grant) { (void)grant.policyToken(); }
void exercise(const CloudAmbervaleRelease& release) {
    (void)release.buildNumber();
    (void)release.localizedNotes(std::string("pt-BR"));
    (void)release.localizedNotes(std::nullopt);
    (void)release.resolvedDownloadURL();
}
void exercise(const CloudJWKS& set) { (void)set.policySigningKey(); }
void exercise(const CloudReleasesWrap& feed) {
    for (const auto& release : feed.releases) exercise(release);
}
void exercise(const CloudDevicesWrap& list) {
    for (const auto& device : list.devices) exercise(device);
}
template <typename Record>
void exercise(const Record&) {}

template <typename Record>
void roundTrip(const Json& json) {
    std::optional<Record> record;
    try {
        record.emplace(Record::fromJSON(json));
    } catch (const Error&) {
        return;  // refused: the client reports an unexpected response
    }
    exercise(*record);
    const std::string encoded = writeCompactJSON(record->toJSON());
    const Record again = Record::fromJSON(parseJSON(encoded));
    if (!(again == *record)) std::abort();
    if (writeCompactJSON(again.toJSON()) != encoded) std::abort();
}

// Reply shapes the client only reads.
template <typename Record>
void decodeOnly(const Json& json) {
    try {
        exercise(Record::fromJSON(json));
    } catch (const Error&) {
    }
}

constexpr fuzz::RecordDecoder kDecoders[] = {
    &roundTrip<CloudTokens>,
    &roundTrip<CloudUser>,
    &roundTrip<CloudTeamSummary>,
    &roundTrip<CloudTeamMember>,
    &roundTrip<CloudTeamInvite>,
    &roundTrip<CloudTeamSnapshot>,
    &roundTrip<CloudDevice>,
    &roundTrip<CloudIsolationGrant>,
    &roundTrip<CloudIsolationResponse>,
    &roundTrip<CloudRelaySession>,
    &roundTrip<CloudCapabilityTicket>,
    &roundTrip<CloudAmbervaleRelease>,
    &roundTrip<CloudBugReportAck>,
    &roundTrip<ProxyProfile>,
    &roundTrip<DeviceProxyState>,
    &decodeOnly<CloudAck>,
    &decodeOnly<CloudJWKS>,
    &decodeOnly<CloudReleasesWrap>,
    &decodeOnly<CloudDevicesWrap>,
    &decodeOnly<CloudProfileWrap>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzz::feedRecordDecoder(kDecoders, data, size);
}
