#include "MacAmbervaleKit/agent/AmbervaleAgentSigningMethods.hpp"

#include "MacAmbervaleKit/agent/AmbervaleAgentGates.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentMethodContext.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentParams.hpp"
#include "MacAmbervaleKit/core/BlockingWork.hpp"
#include "MacAmbervaleKit/isolation/TenantSigningStore.hpp"
#include "protocol/wire/Base64.hpp"
#include "protocol/wire/Error.hpp"

namespace velto {
namespace {

using Result = boost::asio::awaitable<AmbervaleJSON>;
using Bytes = std::vector<std::uint8_t>;

AmbervaleJSON ok() { return AmbervaleJSON(AmbervaleJSON::Object{{"ok", AmbervaleJSON(true)}}); }

// Strict standard Base64: no line breaks or blanks, and at least one byte.
Bytes requiredBytes(const AmbervaleAgentParams& params, const char* name, const char* refusal) {
    const auto text = params.string(name);
    auto bytes = text ? Base64::decode(*text) : std::nullopt;
    if (!bytes || bytes->empty()) throw Error("AmbervaleAgent", -32602, refusal);
    return std::move(*bytes);
}

Result status(AmbervaleAgentMethodContext& context, const AmbervaleAgentCall& call) {
    const auto store = context.signingStore();
    AmbervaleAgentGates& gates = context.gates();
    // Open without a PIN: with isolation off it reveals nothing but that.
    if (!gates.isolation().isArmed()) co_return AmbervaleJSON::fromEncodable(AmbervaleSigningStatus{});
    const std::string tenant = gates.requireSigningTenant(call.caller);
    auto read = [store, tenant] { return store().status(tenant); };
    const AmbervaleSigningStatus result = co_await BlockingWork::run(call.caller.party, std::move(read));
    co_return AmbervaleJSON::fromEncodable(result);
}

Result importP12(AmbervaleAgentMethodContext& context, const AmbervaleAgentCall& call) {
    const auto store = context.signingStore();
    const std::string tenant = context.gates().requireSigningTenant(call.caller);
    const AmbervaleAgentParams params(call.request);
    Bytes bytes = requiredBytes(params, "p12Base64", "signing.importP12 requires p12Base64");
    auto work = [store, tenant, bytes = std::move(bytes), password = params.text("password")] {
        store().importP12(tenant, bytes, password);
    };
    co_await BlockingWork::runAlone(std::move(work));
    co_return ok();
}

Result importProfile(AmbervaleAgentMethodContext& context, const AmbervaleAgentCall& call) {
    const auto store = context.signingStore();
    const std::string tenant = context.gates().requireSigningTenant(call.caller);
    const AmbervaleAgentParams params(call.request);
    Bytes bytes = requiredBytes(params, "profileBase64", "signing.importProfile requires profileBase64");
    auto work = [store, tenant, bytes = std::move(bytes)] { store().importProfile(tenant, bytes); };
    co_await BlockingWork::runAlone(std::move(work));
    co_return ok();
}

Result importAscKey(AmbervaleAgentMethodContext& context, const AmbervaleAgentCall& call) {
    const auto store = context.signingStore();
    const std::string tenant = context.gates().requireSigningTenant(call.caller);
    const AmbervaleAgentParams params(call.request);
    auto work = [store, tenant, p8 = params.text("p8"), keyID = params.text("keyId"),
                 issuerID = params.text("issuerId")] { store().importASCKey(tenant, p8, keyID, issuerID); };
    co_await BlockingWork::runAlone(std::move(work));
    co_return ok();
}

Result removeMaterial(AmbervaleAgentMethodContext& context, const AmbervaleAgentCall& call) {
    const auto store = context.signingStore();
    const std::string tenant = context.gates().requireSigningTenant(call.caller);
    auto work = [store, tenant, kind = AmbervaleAgentParams(call.request).string("kind").value_or("all")] {
        store().remove(tenant, kind);
    };
    co_await BlockingWork::runAlone(std::move(work));
    co_return ok();
}

}  // namespace

std::span<const AmbervaleAgentMethodEntry> AmbervaleAgentSigningMethods::methods() {
    static constexpr AmbervaleAgentMethodEntry table[] = {
        {AmbervaleRPCMethod::signingStatus, status},
        {AmbervaleRPCMethod::signingImportP12, importP12},
        {AmbervaleRPCMethod::signingImportProfile, importProfile},
        {AmbervaleRPCMethod::signingImportAscKey, importAscKey},
        {AmbervaleRPCMethod::signingRemove, removeMaterial},
    };
    return table;
}

}  // namespace velto
