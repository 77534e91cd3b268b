#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MacAmbervaleKit/ssh/sftp/LocalSFTPDelegate.hpp"
#include "MacAmbervaleKit/ssh/sftp/SFTPServerSession.hpp"

namespace velto {

// An SFTP session on an SSH channel whose connection loop never blocks:
// replies go out as far as the peer's window takes them now and the rest
// waits for the next pump(). The waiting reply bytes are checked before
// every request, not once per delivery: a request is answered only while
// fewer than the backlog limit wait, and the bytes from there on are left in
// the channel (clientData answers how many it took), which holds the client
// back instead of growing memory. At most the limit plus one reply waits.
//
// Only pump() writes to the channel or ends it. clientData() and clientEOF()
// run inside libssh's callbacks, and libssh also runs those callbacks from
// inside its own calls (a write flushes, a read polls, and both take in what
// has arrived): so a callback only queues, a callback that arrives in the
// middle of pump() finds nothing half done, and pump() goes on until nothing
// it did brought anything new.
//
// A carrier that cannot hold client bytes back (a program's standard input:
// whoever stops reading it may leave a client that writes everything before
// it reads stuck for good) gives a request queue limit. The session then
// keeps reading requests into a queue of its own while replies wait, and
// answers them lazily: only while fewer reply bytes than the eager reply
// limit wait, so the replies of a client's whole window of reads are not all
// made at once and kept out of cache. Once the queue is over its limit the
// requests in it are answered up to the backlog limit, so reading stops no
// earlier than it would if every request were answered at once.
class SFTPChannelSession {
public:
    // What the connection gives the session of its channel.
    struct Carrier {
        // Sends up to size bytes as channel data; answers how many were taken.
        std::function<std::size_t(const char* data, std::size_t size)> write;
        // Moves client bytes the channel kept (those clientData did not
        // take) into buffer; answers how many.
        std::function<std::size_t(char* buffer, std::size_t size)> takeHeldInput;
        // Ends the channel: exit status 0, end of file, close.
        std::function<void()> finish;
    };

    // Reply bytes waiting beyond which client bytes are left in the channel.
    static constexpr std::size_t kBacklogLimit = 4 * 1024 * 1024;

    // How much the session makes and keeps ahead of the carrier.
    struct Limits {
        // Reply bytes waiting beyond which no client bytes are taken.
        std::size_t backlog = kBacklogLimit;
        // Client bytes the session reads out of the carrier and keeps
        // unanswered beyond which it reads no more; 0 reads only once every
        // request read so far is answered.
        std::size_t requestQueue = 0;
        // Reply bytes waiting beyond which queued requests wait unanswered
        // (while the queue is within its limit); at most the backlog limit.
        std::size_t eagerReplies = kBacklogLimit;
    };

    SFTPChannelSession(std::shared_ptr<const LocalSFTPDelegate> delegate, std::optional<std::string> user,
                       Carrier carrier, std::size_t backlogLimit = kBacklogLimit);
    SFTPChannelSession(std::shared_ptr<const LocalSFTPDelegate> delegate, std::optional<std::string> user,
                       Carrier carrier, Limits limits,
                       SFTPSymlinkOrder symlinkOrder = SFTPSymlinkOrder::targetFirst);

    // Client bytes from the channel; answers how many were taken. The
    // channel keeps the rest and delivers it again, ahead of newer bytes.
    std::size_t clientData(const char* data, std::size_t size);
    // The client sent end of file: the channel ends once the replies are out.
    void clientEOF();
    // Called by the connection loop whenever it wakes: sends waiting replies
    // and takes client bytes held in the channel.
    void pump();

    bool finished() const noexcept { return finished_; }
    // True while the session would take client bytes the carrier holds.
    bool wantsInput() const noexcept;
    // Client bytes read out of the carrier and not answered yet.
    std::size_t queuedRequestBytes() const noexcept { return heldInput_.size() - heldUsed_; }
    // False once the client broke the protocol (see SFTPServerSession).
    bool sessionOpen() const noexcept { return session_.isOpen(); }
    std::size_t backlog() const noexcept { return pendingBytes_ - sent_; }
    // Bytes the reply buffers hold, those already sent included.
    std::size_t replyBufferSize() const noexcept { return pendingBytes_; }

private:
    std::size_t replyRoom() const noexcept;
    std::size_t roomBelow(std::size_t limit) const noexcept;
    bool answerHeldInput();
    bool answerHeldInputWithin(std::size_t limit);
    void queueHeldInput(std::string_view bytes);
    void takeHeldInput();
    void queueReplies(std::string& bytes);
    void sendPending();
    void dropSentFront();
    void finishWhenDone();

    Carrier carrier_;
    std::size_t backlogLimit_;
    std::size_t requestQueueLimit_;
    std::size_t eagerReplyLimit_;
    SFTPServerSession session_;
    // Replies waiting, oldest first, sent_ bytes of the front one already
    // out. A buffer is let go whole once sent, so nothing is moved to make
    // room, and large replies are taken over from the session, not copied.
    std::deque<std::string> pending_;
    std::size_t pendingBytes_ = 0;
    // Sent buffers kept for the session's next replies.
    std::vector<std::string> spare_;
    // Client bytes read out of the channel that could not (or, with a request
    // queue, need not yet) be answered, from heldUsed_ on. They come before
    // anything the channel still holds.
    std::string heldInput_;
    std::size_t heldUsed_ = 0;
    std::string readBuffer_;
    std::size_t sent_ = 0;
    bool clientEOF_ = false;
    bool finished_ = false;
    bool pumping_ = false;
    // Bytes moved so far in any direction (read, produced, written).
    std::uint64_t activity_ = 0;
};

}  // namespace velto
