#pragma once

#include <filesystem>

namespace velto {

// The user's file manager, for "show this file" actions of the interface.
class IFileManager {
public:
    virtual ~IFileManager() = default;
    // Opens a file manager window on the folder holding item, with item
    // selected where the file manager can do that. Never throws; answers
    // whether a file manager (or the desktop's opener) was asked.
    virtual bool reveal(const std::filesystem::path& item) = 0;
};

}  // namespace velto
