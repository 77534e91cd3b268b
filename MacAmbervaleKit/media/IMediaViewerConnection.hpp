#pragma once

namespace velto {

// A viewer's connection on the media port, as the engine holds it: the
// engine keys its per-viewer state by the connection's address and ends
// every connection when capture stops. The media port gives it a body.
class IMediaViewerConnection {
public:
    virtual ~IMediaViewerConnection() = default;
    // Closes the connection without waiting for it.
    virtual void cancel() = 0;
};

}  // namespace velto
