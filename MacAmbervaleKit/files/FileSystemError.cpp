#include "MacAmbervaleKit/files/FileSystemError.hpp"

#include <cstring>

namespace velto {

FileSystemError::FileSystemError(int errorNumber) : Error("FileSystem", errorNumber, std::strerror(errorNumber)) {}

}  // namespace velto
