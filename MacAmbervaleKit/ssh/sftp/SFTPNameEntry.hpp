#pragma once

#include <string>

#include "MacAmbervaleKit/ssh/sftp/SFTPAttributes.hpp"

namespace velto {

// One entry of a NAME reply: the file name, the line a client shows for
// "ls -l", and the attributes.
struct SFTPNameEntry {
    std::string filename;
    std::string longname;
    SFTPAttributes attributes;

    friend bool operator==(const SFTPNameEntry&, const SFTPNameEntry&) = default;
};

}  // namespace velto
