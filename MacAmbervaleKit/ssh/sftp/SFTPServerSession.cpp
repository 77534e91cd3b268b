#include "MacAmbervaleKit/ssh/sftp/SFTPServerSession.hpp"

#include <algorithm>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "MacAmbervaleKit/ssh/sftp/SFTPError.hpp"
#include "MacAmbervaleKit/ssh/sftp/SFTPPacketReader.hpp"
#include "MacAmbervaleKit/ssh/sftp/SFTPPacketWriter.hpp"

namespace velto {
namespace {


// Replies are handed to the carrier in pieces of about this size when many
// requests arrive at once, so a burst of reads does not pile up in memory.
constexpr std::size_t kOutputFlushThreshold = 1024 * 1024;

const char* defaultMessage(SFTPProtocol::StatusCode code) {
    switch (code) {
        case SFTPProtocol::StatusCode::OK:
            return "Success";
        case SFTPProtocol::StatusCode::END_OF_FILE:
            return "End of file";
        case SFTPProtocol::StatusCode::NO_SUCH_FILE:
            return "No such file";
        case SFTPProtocol::StatusCode::PERMISSION_DENIED:
            return "Permission denied";
        case SFTPProtocol::StatusCode::BAD_MESSAGE:
            return "Bad message";
        case SFTPProtocol::StatusCode::OP_UNSUPPORTED:
            return "Operation unsupported";
        default:
            return "Failure";
    }
}

// A path or name. One with a NUL in it is refused: the file system would
// see only the part before it, and act on another file than the one named.
std::string readText(SFTPPacketReader& reader) {
    std::string_view value = reader.string();
    if (value.find('\0') != std::string_view::npos) {
        throw SFTPError(SFTPError::Kind::badMessage, "a path holds a NUL character");
    }
    return std::string(value);
}

}  // namespace

SFTPServerSession::SFTPServerSession(std::shared_ptr<const LocalSFTPDelegate> delegate,
                                     std::optional<std::string> user, Output output, SFTPSymlinkOrder symlinkOrder)
    : delegate_(std::move(delegate)),
      user_(std::move(user)),
      outputCallback_(std::move(output)),
      symlinkOrder_(symlinkOrder) {}

bool SFTPServerSession::receive(std::string_view bytes) {
    receiveWithin(bytes, std::numeric_limits<std::size_t>::max());
    return open_;
}

std::size_t SFTPServerSession::receiveWithin(std::string_view bytes, std::size_t replyBudget) {
    if (!open_) return bytes.size();
    replyBudget_ = replyBudget;
    repliedInCall_ = 0;
    std::size_t taken = input_.empty() ? 0 : completeBufferedPacket(bytes);
    // Whole packets straight from the carrier's buffer, once nothing older waits.
    if (open_ && input_.empty()) taken += consumePackets(bytes.substr(taken));
    flush();
    return open_ ? taken : bytes.size();
}

// Adds to the buffered packet what it still lacks and answers it once whole.
// The buffer is only topped up while a reply may still be made, so it never
// holds a whole packet that waits.
std::size_t SFTPServerSession::completeBufferedPacket(std::string_view bytes) {
    if (!withinBudget()) return 0;
    std::size_t taken = std::min(bytes.size(), input_.size() < 4 ? 4 - input_.size() : 0);
    input_.append(bytes.substr(0, taken));
    std::size_t size = packetSize(input_);
    if (size == 0) return taken;
    std::size_t missing = std::min(bytes.size() - taken, size - input_.size());
    input_.append(bytes.substr(taken, missing));
    taken += missing;
    if (input_.size() == size) {
        handlePacket(std::string_view(input_).substr(4));
        input_.clear();
    }
    return taken;
}

std::size_t SFTPServerSession::consumePackets(std::string_view bytes) {
    std::size_t position = 0;
    while (open_ && position < bytes.size() && withinBudget()) {
        std::string_view rest = bytes.substr(position);
        std::size_t size = packetSize(rest);
        if (size == 0 || rest.size() < size) {
            // The rest of the packet comes with a later delivery.
            if (open_) input_.assign(rest);
            return bytes.size();
        }
        handlePacket(rest.substr(4, size - 4));
        position += size;
        flushIfLarge();
    }
    return position;
}

// The size of the packet that bytes begin with, its length field included,
// or 0 while that field is incomplete. A length out of bounds ends the
// session at once, without waiting for the bytes it announces.
std::size_t SFTPServerSession::packetSize(std::string_view bytes) {
    if (bytes.size() < 4) return 0;
    std::uint32_t length = SFTPPacketReader(bytes.substr(0, 4)).uint32();
    if (length == 0 || length > SFTPProtocol::kMaximumPacketLength) {
        end("a packet length of " + std::to_string(length) + " bytes (at most " +
            std::to_string(SFTPProtocol::kMaximumPacketLength) + ")");
        return 0;
    }
    return 4 + static_cast<std::size_t>(length);
}

// The reason names only numbers the client sent, never its text.
void SFTPServerSession::end(const std::string& reason) {
    delegate_->log("SFTP session closed: " + reason);
    open_ = false;
    input_.clear();
    handles_.clear();
}

void SFTPServerSession::flushIfLarge() {
    if (output_.size() >= kOutputFlushThreshold) flush();
}

void SFTPServerSession::flush() {
    if (output_.empty()) return;
    std::string pending;
    pending.swap(output_);
    repliedInCall_ += pending.size();
    outputCallback_(pending);
    // Keep the buffer's capacity for the next replies.
    pending.clear();
    output_.swap(pending);
}

void SFTPServerSession::handlePacket(std::string_view packet) {
    SFTPPacketReader reader(packet);
    auto type = static_cast<SFTPProtocol::PacketType>(reader.byte());
    if (!initialized_) {
        if (type != SFTPProtocol::PacketType::INIT) {
            return end("its first packet is of type " + std::to_string(static_cast<unsigned>(type)) + ", not INIT");
        }
        initialized_ = true;
        SFTPPacketWriter writer(output_, SFTPProtocol::PacketType::VERSION);
        writer.uint32(SFTPProtocol::kVersion);
        writer.string(SFTPProtocol::kLimitsExtension).string(SFTPProtocol::kLimitsExtensionVersion);
        writer.string(SFTPProtocol::kStatvfsExtension).string(SFTPProtocol::kStatvfsExtensionVersion);
        writer.string(SFTPProtocol::kFstatvfsExtension).string(SFTPProtocol::kStatvfsExtensionVersion);
        writer.string(SFTPProtocol::kPosixRenameExtension).string(SFTPProtocol::kFileExtensionVersion);
        writer.string(SFTPProtocol::kHardlinkExtension).string(SFTPProtocol::kFileExtensionVersion);
        writer.string(SFTPProtocol::kFsyncExtension).string(SFTPProtocol::kFileExtensionVersion);
        writer.finish();
        return;
    }
    if (type == SFTPProtocol::PacketType::INIT) return end("a second INIT");
    if (reader.remaining() < 4) {
        return end("a packet of type " + std::to_string(static_cast<unsigned>(type)) + " too short for a request id");
    }
    std::uint32_t id = reader.uint32();
    try {
        dispatch(type, id, reader);
    } catch (const SFTPError& error) {
        sendStatus(id, error.status(), error.what());
    } catch (const std::bad_alloc&) {
        sendStatus(id, SFTPProtocol::StatusCode::FAILURE, "out of memory");
    } catch (const std::exception& error) {
        sendStatus(id, SFTPProtocol::StatusCode::FAILURE, error.what());
    }
}

void SFTPServerSession::dispatch(SFTPProtocol::PacketType type, std::uint32_t id, SFTPPacketReader& reader) {
    const LocalSFTPDelegate& files = *delegate_;
    switch (type) {
        case SFTPProtocol::PacketType::OPEN:
            return handleOpen(id, reader);
        case SFTPProtocol::PacketType::CLOSE:
            return handleClose(id, reader);
        case SFTPProtocol::PacketType::READ:
            return handleRead(id, reader);
        case SFTPProtocol::PacketType::WRITE:
            return handleWrite(id, reader);
        case SFTPProtocol::PacketType::LSTAT:
            return sendAttributes(id, files.lstat(readText(reader), user_));
        case SFTPProtocol::PacketType::STAT:
            return sendAttributes(id, files.stat(readText(reader), user_));
        case SFTPProtocol::PacketType::FSTAT:
            return sendAttributes(id, files.fstat(fileHandle(reader.string())));
        case SFTPProtocol::PacketType::SETSTAT: {
            std::string path = readText(reader);
            files.setstat(path, SFTPAttributes::read(reader), user_);
            return sendOK(id);
        }
        case SFTPProtocol::PacketType::FSETSTAT: {
            auto& file = fileHandle(reader.string());
            files.fsetstat(file, SFTPAttributes::read(reader));
            return sendOK(id);
        }
        case SFTPProtocol::PacketType::OPENDIR:
            return handleOpendir(id, reader);
        case SFTPProtocol::PacketType::READDIR:
            return handleReaddir(id, reader);
        case SFTPProtocol::PacketType::REMOVE:
            files.remove(readText(reader), user_);
            return sendOK(id);
        case SFTPProtocol::PacketType::RMDIR:
            files.rmdir(readText(reader), user_);
            return sendOK(id);
        case SFTPProtocol::PacketType::MKDIR: {
            std::string path = readText(reader);
            files.mkdir(path, SFTPAttributes::read(reader), user_);
            return sendOK(id);
        }
        case SFTPProtocol::PacketType::RENAME: {
            std::string from = readText(reader);
            files.rename(from, readText(reader), user_);
            return sendOK(id);
        }
        case SFTPProtocol::PacketType::REALPATH:
            return sendName(id, {files.realpath(readText(reader), user_)});
        case SFTPProtocol::PacketType::READLINK:
            return sendName(id, {files.readlink(readText(reader), user_)});
        case SFTPProtocol::PacketType::SYMLINK:
            return handleSymlink(id, reader);
        case SFTPProtocol::PacketType::EXTENDED:
            return handleExtended(id, reader);
        default:
            return sendStatus(id, SFTPProtocol::StatusCode::OP_UNSUPPORTED, defaultMessage(SFTPProtocol::StatusCode::OP_UNSUPPORTED));
    }
}

void SFTPServerSession::handleOpen(std::uint32_t id, SFTPPacketReader& reader) {
    std::string path = readText(reader);
    std::uint32_t flags = reader.uint32();
    SFTPAttributes attributes = SFTPAttributes::read(reader);
    if (handles_.size() >= SFTPProtocol::kMaximumOpenHandles) {
        throw SFTPError(SFTPError::Kind::tooManyHandles, "too many open handles");
    }
    std::string handle = addHandle(delegate_->open(path, flags, attributes, user_));
    SFTPPacketWriter writer(output_, SFTPProtocol::PacketType::HANDLE);
    writer.uint32(id).string(handle);
    writer.finish();
}

void SFTPServerSession::handleOpendir(std::uint32_t id, SFTPPacketReader& reader) {
    std::string path = readText(reader);
    if (handles_.size() >= SFTPProtocol::kMaximumOpenHandles) {
        throw SFTPError(SFTPError::Kind::tooManyHandles, "too many open handles");
    }
    std::string handle = addHandle(delegate_->opendir(path, user_));
    SFTPPacketWriter writer(output_, SFTPProtocol::PacketType::HANDLE);
    writer.uint32(id).string(handle);
    writer.finish();
}

void SFTPServerSession::handleClose(std::uint32_t id, SFTPPacketReader& reader) {
    auto found = handles_.find(reader.string());
    if (found == handles_.end()) throw SFTPError(SFTPError::Kind::invalidHandle, "invalid handle");
    Handle handle = std::move(found->second);
    handles_.erase(found);
    if (auto* file = std::get_if<LocalSFTPFileHandle>(&handle)) delegate_->close(*file);
    sendOK(id);
}

void SFTPServerSession::handleRead(std::uint32_t id, SFTPPacketReader& reader) {
    auto& file = fileHandle(reader.string());
    std::uint64_t offset = reader.uint64();
    std::uint32_t length = std::min(reader.uint32(), SFTPProtocol::kMaximumReadLength);
    {
        SFTPPacketWriter writer(output_, SFTPProtocol::PacketType::DATA);
        writer.uint32(id);
        // Read straight into the reply: its string length, then the bytes.
        char* field = writer.reserve(4 + static_cast<std::size_t>(length));
        std::size_t count = delegate_->read(file, offset, field + 4, length);
        if (count > 0 || length == 0) {
            SFTPPacketWriter::putUInt32(field, static_cast<std::uint32_t>(count));
            writer.trim(length - count);
            writer.finish();
            return;
        }
    }  // the unfinished DATA packet is taken back here
    sendStatus(id, SFTPProtocol::StatusCode::END_OF_FILE, defaultMessage(SFTPProtocol::StatusCode::END_OF_FILE));
}

void SFTPServerSession::handleWrite(std::uint32_t id, SFTPPacketReader& reader) {
    auto& file = fileHandle(reader.string());
    std::uint64_t offset = reader.uint64();
    delegate_->write(file, offset, reader.string());
    sendOK(id);
}

void SFTPServerSession::handleSymlink(std::uint32_t id, SFTPPacketReader& reader) {
    std::string first = readText(reader);
    std::string second = readText(reader);
    if (symlinkOrder_ == SFTPSymlinkOrder::linkFirst) std::swap(first, second);
    delegate_->symlink(first, second, user_);
    sendOK(id);
}

// The announced extensions are served; any other is unsupported.
void SFTPServerSession::handleExtended(std::uint32_t id, SFTPPacketReader& reader) {
    std::string_view request = reader.string();
    if (request == SFTPProtocol::kStatvfsExtension) {
        return sendFileSystemStats(id, delegate_->fileSystemStats(readText(reader), user_));
    }
    if (request == SFTPProtocol::kFstatvfsExtension) {
        return sendFileSystemStats(id, delegate_->fileSystemStats(fileHandle(reader.string())));
    }
    if (request == SFTPProtocol::kPosixRenameExtension) {
        std::string from = readText(reader);
        delegate_->posixRename(from, readText(reader), user_);
        return sendOK(id);
    }
    if (request == SFTPProtocol::kHardlinkExtension) {
        std::string from = readText(reader);
        delegate_->hardlink(from, readText(reader), user_);
        return sendOK(id);
    }
    if (request == SFTPProtocol::kFsyncExtension) {
        delegate_->fsync(fileHandle(reader.string()));
        return sendOK(id);
    }
    if (request != SFTPProtocol::kLimitsExtension) {
        return sendStatus(id, SFTPProtocol::StatusCode::OP_UNSUPPORTED,
                          defaultMessage(SFTPProtocol::StatusCode::OP_UNSUPPORTED));
    }
    SFTPPacketWriter writer(output_, SFTPProtocol::PacketType::EXTENDED_REPLY);
    writer.uint32(id)
        .uint64(SFTPProtocol::kMaximumPacketLength)
        .uint64(SFTPProtocol::kMaximumReadLength)
        .uint64(SFTPProtocol::kMaximumWriteLength)
        .uint64(SFTPProtocol::kMaximumOpenHandles);
    writer.finish();
}

void SFTPServerSession::sendFileSystemStats(std::uint32_t id, const struct statvfs& stats) {
    std::uint64_t flags = 0;
    if (stats.f_flag & ST_RDONLY) flags |= SFTPProtocol::kStatvfsReadOnly;
    if (stats.f_flag & ST_NOSUID) flags |= SFTPProtocol::kStatvfsNoSetUID;
    SFTPPacketWriter writer(output_, SFTPProtocol::PacketType::EXTENDED_REPLY);
    writer.uint32(id)
        .uint64(stats.f_bsize)
        .uint64(stats.f_frsize)
        .uint64(stats.f_blocks)
        .uint64(stats.f_bfree)
        .uint64(stats.f_bavail)
        .uint64(stats.f_files)
        .uint64(stats.f_ffree)
        .uint64(stats.f_favail)
        .uint64(stats.f_fsid)
        .uint64(flags)
        .uint64(stats.f_namemax);
    writer.finish();
}

void SFTPServerSession::handleReaddir(std::uint32_t id, SFTPPacketReader& reader) {
    auto entries = delegate_->readdir(directoryHandle(reader.string()));
    if (entries.empty()) return sendStatus(id, SFTPProtocol::StatusCode::END_OF_FILE, defaultMessage(SFTPProtocol::StatusCode::END_OF_FILE));
    sendName(id, entries);
}

std::string SFTPServerSession::addHandle(Handle handle) {
    std::string name = std::to_string(nextHandle_++);
    handles_.emplace(name, std::move(handle));
    return name;
}

LocalSFTPFileHandle& SFTPServerSession::fileHandle(std::string_view handle) {
    auto found = handles_.find(handle);
    auto* file = found == handles_.end() ? nullptr : std::get_if<LocalSFTPFileHandle>(&found->second);
    if (!file) throw SFTPError(SFTPError::Kind::invalidHandle, "invalid handle");
    return *file;
}

LocalSFTPDirectoryHandle& SFTPServerSession::directoryHandle(std::string_view handle) {
    auto found = handles_.find(handle);
    auto* directory = found == handles_.end() ? nullptr : std::get_if<LocalSFTPDirectoryHandle>(&found->second);
    if (!directory) throw SFTPError(SFTPError::Kind::invalidHandle, "invalid handle");
    return *directory;
}

void SFTPServerSession::sendStatus(std::uint32_t id, SFTPProtocol::StatusCode code, const std::string& message) {
    SFTPPacketWriter writer(output_, SFTPProtocol::PacketType::STATUS);
    writer.uint32(id).uint32(static_cast<std::uint32_t>(code)).string(message).string("");
    writer.finish();
}

void SFTPServerSession::sendOK(std::uint32_t id) { sendStatus(id, SFTPProtocol::StatusCode::OK, defaultMessage(SFTPProtocol::StatusCode::OK)); }

void SFTPServerSession::sendAttributes(std::uint32_t id, const SFTPAttributes& attributes) {
    SFTPPacketWriter writer(output_, SFTPProtocol::PacketType::ATTRS);
    writer.uint32(id);
    attributes.write(writer);
    writer.finish();
}

void SFTPServerSession::sendName(std::uint32_t id, const std::vector<SFTPNameEntry>& entries) {
    SFTPPacketWriter writer(output_, SFTPProtocol::PacketType::NAME);
    writer.uint32(id).uint32(static_cast<std::uint32_t>(entries.size()));
    for (const auto& entry : entries) {
        writer.string(entry.filename).string(entry.longname);
        entry.attributes.write(writer);
    }
    writer.finish();
}

}  // namespace velto
