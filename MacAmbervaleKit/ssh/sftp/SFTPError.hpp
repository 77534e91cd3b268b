#pragma once

#include <string>

#include "MacAmbervaleKit/ssh/sftp/SFTPProtocol.hpp"
#include "protocol/wire/Error.hpp"

namespace velto {

// Why one SFTP request failed, and the status the client gets for it.
class SFTPError : public Error {
public:
    enum class Kind {
        pathEscape,         // outside the roots, or a change of the "/Shared" mount
        fileAlreadyExists,  // exclusive create of an existing file
        rootProtected,      // remove or rename of a root (or a folder holding one)
        fileSystem,         // the file system refused; code() is the errno
        badMessage,         // a request that does not parse
        invalidHandle,      // a handle this session did not hand out, or of the wrong kind
        tooManyHandles,     // the session holds as many handles as it may
    };

    SFTPError(Kind kind, const std::string& message, int errorNumber = 0);

    static SFTPError pathEscape(const std::string& clientPath);
    static SFTPError fileAlreadyExists(const std::string& clientPath);
    static SFTPError rootProtected(const std::string& clientPath);
    // errno of a failed call, described for the client and the log.
    static SFTPError fromErrno(int errorNumber);

    Kind kind() const noexcept { return kind_; }
    int errorNumber() const noexcept { return errorNumber_; }
    SFTPProtocol::StatusCode status() const noexcept;

    // The status for a failed file-system call, as clients expect it: a
    // missing file is "no such file", a refused one "permission denied".
    static SFTPProtocol::StatusCode statusForErrno(int errorNumber) noexcept;

private:
    Kind kind_;
    int errorNumber_;
};

}  // namespace velto
