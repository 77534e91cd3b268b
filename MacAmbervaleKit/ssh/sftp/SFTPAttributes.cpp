#include "MacAmbervaleKit/ssh/sftp/SFTPAttributes.hpp"

#include <algorithm>
#include <limits>

#include "MacAmbervaleKit/ssh/sftp/SFTPPacketReader.hpp"
#include "MacAmbervaleKit/ssh/sftp/SFTPPacketWriter.hpp"
#include "MacAmbervaleKit/ssh/sftp/SFTPProtocol.hpp"

namespace velto {
namespace {

// The protocol's times are 32-bit; dates outside that range are pinned to its ends.
std::uint32_t protocolTimeOf(time_t seconds) {
    if (seconds < 0) return 0;
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(seconds), std::numeric_limits<std::uint32_t>::max()));
}

std::uint32_t flagsOf(const SFTPAttributes& attributes) {
    std::uint32_t flags = 0;
    if (attributes.size) flags |= SFTPProtocol::kAttrSize;
    if (attributes.uid && attributes.gid) flags |= SFTPProtocol::kAttrUIDGID;
    if (attributes.permissions) flags |= SFTPProtocol::kAttrPermissions;
    if (attributes.accessTime && attributes.modificationTime) flags |= SFTPProtocol::kAttrAccessModificationTime;
    if (!attributes.extended.empty()) flags |= SFTPProtocol::kAttrExtended;
    return flags;
}

}  // namespace

void SFTPAttributes::write(SFTPPacketWriter& writer) const {
    std::uint32_t flags = flagsOf(*this);
    writer.uint32(flags);
    if (flags & SFTPProtocol::kAttrSize) writer.uint64(*size);
    if (flags & SFTPProtocol::kAttrUIDGID) writer.uint32(*uid).uint32(*gid);
    if (flags & SFTPProtocol::kAttrPermissions) writer.uint32(*permissions);
    if (flags & SFTPProtocol::kAttrAccessModificationTime) writer.uint32(*accessTime).uint32(*modificationTime);
    if (flags & SFTPProtocol::kAttrExtended) {
        writer.uint32(static_cast<std::uint32_t>(extended.size()));
        for (const auto& [type, data] : extended) writer.string(type).string(data);
    }
}

SFTPAttributes SFTPAttributes::read(SFTPPacketReader& reader) {
    SFTPAttributes attributes;
    std::uint32_t flags = reader.uint32();
    if (flags & SFTPProtocol::kAttrSize) attributes.size = reader.uint64();
    if (flags & SFTPProtocol::kAttrUIDGID) {
        attributes.uid = reader.uint32();
        attributes.gid = reader.uint32();
    }
    if (flags & SFTPProtocol::kAttrPermissions) attributes.permissions = reader.uint32();
    if (flags & SFTPProtocol::kAttrAccessModificationTime) {
        attributes.accessTime = reader.uint32();
        attributes.modificationTime = reader.uint32();
    }
    if (flags & SFTPProtocol::kAttrExtended) {
        std::uint32_t count = reader.uint32();
        for (std::uint32_t index = 0; index < count; ++index) {
            std::string type(reader.string());
            attributes.extended.emplace_back(std::move(type), std::string(reader.string()));
        }
    }
    return attributes;
}

SFTPAttributes SFTPAttributes::from(const struct stat& info) {
    SFTPAttributes attributes;
    attributes.size = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
    attributes.uid = static_cast<std::uint32_t>(info.st_uid);
    attributes.gid = static_cast<std::uint32_t>(info.st_gid);
    attributes.permissions = static_cast<std::uint32_t>(info.st_mode);
    attributes.accessTime = protocolTimeOf(info.st_atime);
    attributes.modificationTime = protocolTimeOf(info.st_mtime);
    return attributes;
}

bool SFTPAttributes::isDirectory() const { return permissions && S_ISDIR(*permissions); }

}  // namespace velto
