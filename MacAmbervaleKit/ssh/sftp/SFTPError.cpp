#include "MacAmbervaleKit/ssh/sftp/SFTPError.hpp"

#include <cerrno>
#include <cstring>

namespace velto {

using SFTPProtocol::StatusCode;

SFTPError::SFTPError(Kind kind, const std::string& message, int errorNumber)
    : Error("SFTP", errorNumber != 0 ? errorNumber : static_cast<int>(kind) + 1, message),
      kind_(kind),
      errorNumber_(errorNumber) {}

SFTPError SFTPError::pathEscape(const std::string& clientPath) {
    return SFTPError(Kind::pathEscape, "path escapes the allowed roots: '" + clientPath + "'");
}

SFTPError SFTPError::fileAlreadyExists(const std::string& clientPath) {
    return SFTPError(Kind::fileAlreadyExists, "file already exists: '" + clientPath + "'", EEXIST);
}

SFTPError SFTPError::rootProtected(const std::string& clientPath) {
    return SFTPError(Kind::rootProtected, "a root folder cannot be removed or renamed: '" + clientPath + "'");
}

SFTPError SFTPError::fromErrno(int errorNumber) {
    return SFTPError(Kind::fileSystem, std::strerror(errorNumber), errorNumber);
}

StatusCode SFTPError::status() const noexcept {
    switch (kind_) {
        case Kind::fileSystem:
            return statusForErrno(errorNumber_);
        case Kind::badMessage:
            return StatusCode::BAD_MESSAGE;
        default:
            return StatusCode::FAILURE;
    }
}

StatusCode SFTPError::statusForErrno(int errorNumber) noexcept {
    switch (errorNumber) {
        case ENOENT:
        case ENOTDIR:
        case EBADF:
        case ELOOP:
            return StatusCode::NO_SUCH_FILE;
        case EPERM:
        case EACCES:
        case EFAULT:
            return StatusCode::PERMISSION_DENIED;
        case ENAMETOOLONG:
        case EINVAL:
            return StatusCode::BAD_MESSAGE;
        case ENOSYS:
            return StatusCode::OP_UNSUPPORTED;
        default:
            return StatusCode::FAILURE;
    }
}

}  // namespace velto
