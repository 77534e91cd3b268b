#include "protocol/wire/AmbervaleRPCResponse.hpp"

#include "protocol/wire/JSONFields.hpp"

namespace velto {

AmbervaleRPCResponse::AmbervaleRPCResponse(std::string id, std::optional<AmbervaleJSON> result,
                                           std::optional<AmbervaleRPCError> error)
    : id(std::move(id)), result(std::move(result)), error(std::move(error)) {}

Json AmbervaleRPCResponse::toJSON() const {
    JSONFieldWriter out;
    out.string("jsonrpc", jsonrpc).string("id", id);
    if (result) out.value("result", result->toJSON());
    if (error) out.value("error", error->toJSON());
    return out.take();
}

AmbervaleRPCResponse AmbervaleRPCResponse::fromJSON(const Json& json) {
    JSONFieldReader in(json, "AmbervaleRPCResponse");
    AmbervaleRPCResponse response;
    response.jsonrpc = in.string("jsonrpc");
    response.id = in.string("id");
    if (in.has("result")) response.result = AmbervaleJSON::fromJSON(in.value("result"));
    response.error = in.optionalRecord("error", AmbervaleRPCError::fromJSON);
    return response;
}

}  // namespace velto
