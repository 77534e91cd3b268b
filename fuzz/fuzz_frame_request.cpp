// Arbitrary bytes as they arrive on the agent port: cut into frames, each
// frame decoded as a request, and the error reply written back. Every input
// must end in a value or a clear error, and every reply must parse again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "NetworkReads.hpp"
#include "protocol/wire/AmbervaleFraming.hpp"
#include "protocol/wire/AmbervaleRPCRequest.hpp"
#include "protocol/wire/AmbervaleRPCResponse.hpp"
#include "protocol/wire/Error.hpp"

using namespace velto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::deliverInReads(data, size, [](Bytes& buffer) {
        while (auto payload = AmbervaleFraming::nextFrame(buffer)) {
            AmbervaleRPCResponse reply;
            try {
                auto request = AmbervaleRPCRequest::fromJSON(parseJSON(textFrom(*payload)));
                reply = AmbervaleRPCResponse(request.id, AmbervaleJSON(request.params.value_or(AmbervaleJSON::Object{})));
                // What decoded must encode and decode to the same request.
                auto again = AmbervaleRPCRequest::fromJSON(parseJSON(writeCompactJSON(request.toJSON())));
                if (!(again.id == request.id && again.method == request.method)) std::abort();
            } catch (const Error& e) {
                reply = AmbervaleRPCResponse("unknown", std::nullopt,
                                             AmbervaleRPCError{AmbervaleRPCError::kAgentErrorCode, e.what()});
            }
            auto framed = AmbervaleFraming::encode(reply);
            Bytes copy = framed;
            auto body = AmbervaleFraming::nextFrame(copy);
            if (!body || !copy.empty()) std::abort();
            (void)AmbervaleRPCResponse::fromJSON(parseJSON(textFrom(*body)));
        }
        return true;
    });
    return 0;
}
