#pragma once

#include <cstdint>
#include <string>

#include "platform/IDesktopSession.hpp"

namespace velto::test {

// An installed app entry as the desktop session lists it.
inline DesktopEntry app(const std::string& id, const std::string& name, const std::string& exec,
                        const std::string& wmClass = "") {
    DesktopEntry entry;
    entry.id = id;
    entry.name = name;
    entry.exec = exec;
    entry.path = "/usr/share/applications/" + id;
    entry.startupWMClass = wmClass;
    return entry;
}

// A shown, ordinary managed window.
inline DesktopWindow window(std::uint64_t id, const std::string& title, const std::string& instance,
                            const std::string& wmClass, std::int64_t width = 300, std::int64_t height = 200) {
    DesktopWindow w;
    w.id = id;
    w.title = title;
    w.wmInstance = instance;
    w.wmClass = wmClass;
    w.viewable = true;
    w.width = width;
    w.height = height;
    return w;
}

}  // namespace velto::test
