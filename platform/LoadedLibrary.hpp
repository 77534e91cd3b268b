#pragma once

#include <string>

namespace velto {

// A shared library the host opens when it first needs it rather than at
// start: every library linked into the executable is mapped and has its
// symbols bound before main runs, which the window's start waits for.
// Opened local (its own dependencies stay out of the host's symbol scope)
// and never closed, so the functions found stay valid for the process.
class LoadedLibrary {
public:
    // Throws std::runtime_error naming the library and the loader's reason.
    explicit LoadedLibrary(const std::string& fileName);

    // Sets `function` to the library's symbol; throws when it has none.
    template <class Function>
    void find(Function& function, const char* symbol) const {
        function = reinterpret_cast<Function>(address(symbol));
    }

private:
    void* address(const char* symbol) const;

    std::string fileName_;
    void* handle_;
};

}  // namespace velto
