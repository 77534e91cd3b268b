#include "protocol/wire/AmbervaleInputError.hpp"

#include "protocol/wire/JSONFields.hpp"

namespace velto {
namespace {

std::int64_t numericCode(const AmbervaleInputError& error) {
    auto known = error.errorCode();
    return known ? static_cast<std::int64_t>(*known) : -1;
}

}  // namespace

AmbervaleInputError AmbervaleInputError::make(AmbervaleInputChannel::ErrorCode code, std::string message,
                                              std::optional<std::int64_t> seq, std::optional<std::string> udid,
                                              std::optional<std::vector<AmbervaleInputDevice>> bootedDevices) {
    return AmbervaleInputError{"inputError", seq, std::string(AmbervaleInputChannel::rawValue(code)),
                               std::move(message), std::move(udid), std::move(bootedDevices)};
}

std::optional<AmbervaleInputChannel::ErrorCode> AmbervaleInputError::errorCode() const {
    return AmbervaleInputChannel::parseErrorCode(code);
}

void AmbervaleInputError::raise() const { throw Failure(*this); }

AmbervaleInputError::Failure::Failure(AmbervaleInputError reply)
    : Error("AmbervaleInput", numericCode(reply), reply.message), reply_(std::move(reply)) {}

Json AmbervaleInputError::toJSON() const {
    JSONFieldWriter out;
    out.string("type", type).integer("seq", seq).string("code", code).string("message", message).string("udid", udid);
    if (bootedDevices) out.records("bootedDevices", *bootedDevices, [](const auto& d) { return d.toJSON(); });
    return out.take();
}

AmbervaleInputError AmbervaleInputError::fromJSON(const Json& json) {
    JSONFieldReader in(json, "AmbervaleInputError");
    AmbervaleInputError error;
    error.type = in.string("type");
    error.seq = in.optionalInteger("seq");
    error.code = in.string("code");
    error.message = in.string("message");
    error.udid = in.optionalString("udid");
    error.bootedDevices = in.optionalRecords("bootedDevices", AmbervaleInputDevice::fromJSON);
    return error;
}

}  // namespace velto
