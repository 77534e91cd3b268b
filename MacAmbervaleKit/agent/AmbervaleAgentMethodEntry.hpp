#pragma once

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "MacAmbervaleKit/agent/AmbervaleAgentCall.hpp"
#include "protocol/wire/AmbervaleJSON.hpp"
#include "protocol/wire/AmbervaleRPCMethod.hpp"

namespace velto {

class AmbervaleAgentMethodContext;

// One agent method as its group declares it: the method and the coroutine
// that answers it. A handler sees the context and the admitted call, never
// the server; it is a plain function, so a call that waits holds nothing of
// the table.
struct AmbervaleAgentMethodEntry {
    using Handler = boost::asio::awaitable<AmbervaleJSON> (*)(AmbervaleAgentMethodContext& context,
                                                              const AmbervaleAgentCall& call);

    AmbervaleRPCMethod method;
    Handler handler;
};

}  // namespace velto
