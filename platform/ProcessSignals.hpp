#pragma once

namespace velto {

// Process-wide signal settings of the host.
class ProcessSignals {
public:
    // A write to a socket or pipe whose peer is gone must fail with EPIPE,
    // not end the host. SIGPIPE gets a handler that does nothing rather than
    // SIG_IGN: an ignored signal stays ignored across exec, and shells and
    // tools started by the host must keep the usual behaviour (a pipeline
    // like "yes | head" relies on it). Safe to call more than once.
    static void ignoreSIGPIPE();
};

}  // namespace velto
