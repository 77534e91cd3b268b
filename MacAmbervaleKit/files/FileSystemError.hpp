#pragma once

#include "protocol/wire/Error.hpp"

namespace velto {

// A file-system call below a root folder failed; the code is its errno. Each
// service that serves files turns it into the answer its clients read.
class FileSystemError : public Error {
public:
    explicit FileSystemError(int errorNumber);

    int errorNumber() const noexcept { return static_cast<int>(code()); }
};

}  // namespace velto
