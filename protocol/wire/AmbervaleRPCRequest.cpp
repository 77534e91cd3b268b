#include "protocol/wire/AmbervaleRPCRequest.hpp"

#include "protocol/wire/JSONFields.hpp"

namespace velto {

AmbervaleRPCRequest::AmbervaleRPCRequest(std::string id, AmbervaleRPCMethod method,
                                         std::optional<AmbervaleJSON::Object> params,
                                         std::optional<std::string> pin)
    : AmbervaleRPCRequest(std::move(id), std::string(rawValue(method)), std::move(params), std::move(pin)) {}

AmbervaleRPCRequest::AmbervaleRPCRequest(std::string id, std::string method,
                                         std::optional<AmbervaleJSON::Object> params,
                                         std::optional<std::string> pin)
    : id(std::move(id)), method(std::move(method)), params(std::move(params)), pin(std::move(pin)) {}

Json AmbervaleRPCRequest::toJSON() const {
    JSONFieldWriter out;
    out.string("jsonrpc", jsonrpc).string("id", id).string("method", method);
    if (params) out.value("params", AmbervaleJSON(*params).toJSON());
    out.string("pin", pin);
    return out.take();
}

AmbervaleRPCRequest AmbervaleRPCRequest::fromJSON(const Json& json) {
    JSONFieldReader in(json, "AmbervaleRPCRequest");
    AmbervaleRPCRequest request;
    request.jsonrpc = in.string("jsonrpc");
    request.id = in.string("id");
    request.method = in.string("method");
    if (in.has("params")) request.params = *AmbervaleJSON::fromJSON(in.object("params")).objectValue();
    request.pin = in.optionalString("pin");
    return request;
}

}  // namespace velto
