#pragma once

#include <cstddef>
#include <cstdint>

namespace velto::SFTPProtocol {

// Version 3 of the SSH File Transfer Protocol, the one every common client
// speaks. Six extensions are announced and served. The request that tells
// the client this server's limits: without it OpenSSH's client keeps to
// 32 KiB per READ and WRITE, eight times the requests (and the client's time)
// a large transfer needs with the 255 KiB it chooses once it knows the
// limits. And the file system's size and free space by path and by handle,
// which sshfs's df and sftp's df show (sshfs makes up 1000 GiB without it).
// A rename that replaces its target at once: version 3's RENAME fails onto an
// existing name, and without this one sshfs cannot replace a file (sed -i,
// mv -f, git's lock files). A hard link, which sshfs offers as link(2) and
// git uses to put its objects in place. And flushing an open file to disk,
// which sshfs passes on for fsync(2).
inline constexpr std::uint32_t kVersion = 3;
inline constexpr const char* kLimitsExtension = "limits@openssh.com";
inline constexpr const char* kLimitsExtensionVersion = "1";
inline constexpr const char* kStatvfsExtension = "statvfs@openssh.com";
inline constexpr const char* kFstatvfsExtension = "fstatvfs@openssh.com";
inline constexpr const char* kStatvfsExtensionVersion = "2";
inline constexpr const char* kPosixRenameExtension = "posix-rename@openssh.com";
inline constexpr const char* kHardlinkExtension = "hardlink@openssh.com";
inline constexpr const char* kFsyncExtension = "fsync@openssh.com";
// The version the last three are announced with.
inline constexpr const char* kFileExtensionVersion = "1";
// The mount flags a file system statistics reply carries.
inline constexpr std::uint64_t kStatvfsReadOnly = 0x1;
inline constexpr std::uint64_t kStatvfsNoSetUID = 0x2;

enum class PacketType : std::uint8_t {
    INIT = 1,
    VERSION = 2,
    OPEN = 3,
    CLOSE = 4,
    READ = 5,
    WRITE = 6,
    LSTAT = 7,
    FSTAT = 8,
    SETSTAT = 9,
    FSETSTAT = 10,
    OPENDIR = 11,
    READDIR = 12,
    REMOVE = 13,
    MKDIR = 14,
    RMDIR = 15,
    REALPATH = 16,
    STAT = 17,
    RENAME = 18,
    READLINK = 19,
    SYMLINK = 20,
    STATUS = 101,
    HANDLE = 102,
    DATA = 103,
    NAME = 104,
    ATTRS = 105,
    EXTENDED = 200,
    EXTENDED_REPLY = 201,
};

enum class StatusCode : std::uint32_t {
    OK = 0,
    END_OF_FILE = 1,
    NO_SUCH_FILE = 2,
    PERMISSION_DENIED = 3,
    FAILURE = 4,
    BAD_MESSAGE = 5,
    NO_CONNECTION = 6,
    CONNECTION_LOST = 7,
    OP_UNSUPPORTED = 8,
};

// OPEN flags.
inline constexpr std::uint32_t kOpenRead = 0x01;
inline constexpr std::uint32_t kOpenWrite = 0x02;
inline constexpr std::uint32_t kOpenAppend = 0x04;
inline constexpr std::uint32_t kOpenCreate = 0x08;
inline constexpr std::uint32_t kOpenTruncate = 0x10;
inline constexpr std::uint32_t kOpenExclusive = 0x20;

// Attribute flags.
inline constexpr std::uint32_t kAttrSize = 0x01;
inline constexpr std::uint32_t kAttrUIDGID = 0x02;
inline constexpr std::uint32_t kAttrPermissions = 0x04;
inline constexpr std::uint32_t kAttrAccessModificationTime = 0x08;
inline constexpr std::uint32_t kAttrExtended = 0x80000000;

// The largest READ answered in one piece; longer requests get a short read,
// which the protocol allows and every client handles.
inline constexpr std::uint32_t kMaximumReadLength = 256 * 1024;
// The largest packet accepted (length field), room for a 256 KiB WRITE and
// its header. A longer one ends the session: no honest client sends it.
inline constexpr std::uint32_t kMaximumPacketLength = 256 * 1024 + 1024;
// The largest WRITE data announced to the client: the packet limit minus the
// 1 KiB kept for the WRITE's header (type, id, handle, offset, length).
inline constexpr std::uint32_t kMaximumWriteLength = 256 * 1024;
// Open file and folder handles one session may hold at a time.
inline constexpr std::size_t kMaximumOpenHandles = 256;
// Name entries per READDIR answer.
inline constexpr std::size_t kDirectoryBatchSize = 40;

}  // namespace velto::SFTPProtocol
