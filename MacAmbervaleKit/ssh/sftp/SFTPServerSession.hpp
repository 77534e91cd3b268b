#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "MacAmbervaleKit/ssh/sftp/LocalSFTPDelegate.hpp"
#include "MacAmbervaleKit/ssh/sftp/SFTPProtocol.hpp"
#include "MacAmbervaleKit/ssh/sftp/SFTPSymlinkOrder.hpp"

namespace velto {

class SFTPPacketReader;

// One SFTP session as a byte-stream processor: the client's bytes go in
// through receive(), in pieces of any size, and the replies come out
// through the output callback. It knows nothing of its carrier, so the same
// session serves an SSH channel and a program's standard input and output.
//
// Requests are answered strictly in order. A reply is written to the output
// before receive() returns (several replies may share one call).
//
// A carrier that holds client bytes back while replies wait (an SSH channel
// keeps what its data callback did not take) uses receiveWithin(): it takes
// whole packets only while the replies of the call stay under a budget, so
// one large delivery cannot queue more than the budget plus one reply.
//
// The session ends (receive() answers false and ignores further input) on a
// packet longer than kMaximumPacketLength, on a first packet other than INIT,
// or on a packet too short to carry its request id; its carrier then closes.
// The log says which of these ended it.
class SFTPServerSession {
public:
    // May take the bytes' buffer (swap it for another string): the session
    // writes its next replies into whatever it is left with.
    using Output = std::function<void(std::string& bytes)>;

    // symlinkOrder: how this session's client orders SYMLINK's two paths.
    SFTPServerSession(std::shared_ptr<const LocalSFTPDelegate> delegate, std::optional<std::string> user,
                      Output output, SFTPSymlinkOrder symlinkOrder = SFTPSymlinkOrder::targetFirst);

    // Answers every request in bytes; false once the session has ended.
    bool receive(std::string_view bytes);

    // Answers the requests at the front of bytes and answers how many bytes
    // it took. No packet is started once the replies of this call reach
    // replyBudget; the bytes of that packet and all after it are not taken,
    // and the carrier hands them in again later, in front of newer bytes. An
    // incomplete packet at the end is kept here (it is taken) when the budget
    // is not used up. Once the session has ended every byte counts as taken.
    std::size_t receiveWithin(std::string_view bytes, std::size_t replyBudget);

    bool isOpen() const noexcept { return open_; }
    std::size_t openHandleCount() const noexcept { return handles_.size(); }

private:
    using Handle = std::variant<LocalSFTPFileHandle, LocalSFTPDirectoryHandle>;

    std::size_t completeBufferedPacket(std::string_view bytes);
    std::size_t consumePackets(std::string_view bytes);
    std::size_t packetSize(std::string_view bytes);
    bool withinBudget() const noexcept { return repliedInCall_ + output_.size() < replyBudget_; }
    void handlePacket(std::string_view packet);
    void dispatch(SFTPProtocol::PacketType type, std::uint32_t id, SFTPPacketReader& reader);
    void flushIfLarge();
    void flush();
    // Ends the session for a client that broke the protocol, and logs why.
    void end(const std::string& reason);

    void handleOpen(std::uint32_t id, SFTPPacketReader& reader);
    void handleClose(std::uint32_t id, SFTPPacketReader& reader);
    void handleRead(std::uint32_t id, SFTPPacketReader& reader);
    void handleWrite(std::uint32_t id, SFTPPacketReader& reader);
    void handleOpendir(std::uint32_t id, SFTPPacketReader& reader);
    void handleReaddir(std::uint32_t id, SFTPPacketReader& reader);
    void handleExtended(std::uint32_t id, SFTPPacketReader& reader);
    void handleSymlink(std::uint32_t id, SFTPPacketReader& reader);
    void sendFileSystemStats(std::uint32_t id, const struct statvfs& stats);

    std::string addHandle(Handle handle);
    LocalSFTPFileHandle& fileHandle(std::string_view handle);
    LocalSFTPDirectoryHandle& directoryHandle(std::string_view handle);

    void sendStatus(std::uint32_t id, SFTPProtocol::StatusCode code, const std::string& message);
    void sendOK(std::uint32_t id);
    void sendAttributes(std::uint32_t id, const SFTPAttributes& attributes);
    void sendName(std::uint32_t id, const std::vector<SFTPNameEntry>& entries);

    std::shared_ptr<const LocalSFTPDelegate> delegate_;
    std::optional<std::string> user_;
    Output outputCallback_;
    SFTPSymlinkOrder symlinkOrder_;
    // Only ever an incomplete packet: whole ones are answered or left with
    // the carrier.
    std::string input_;
    std::string output_;
    std::size_t replyBudget_ = 0;
    // Reply bytes handed to the output during the current receiveWithin().
    std::size_t repliedInCall_ = 0;
    std::map<std::string, Handle, std::less<>> handles_;
    std::uint64_t nextHandle_ = 1;
    bool initialized_ = false;
    bool open_ = true;
};

}  // namespace velto
