#pragma once

#include <thread>

namespace velto {

// Loads fontconfig's configuration and font cache on a thread of its own
// while Qt starts. Otherwise the first text the window measures loads them
// on the GUI thread (dozens of XML files and the cache of every font),
// before the window can appear; Qt then finds them loaded. Start it before
// the QApplication; it is joined when it goes.
class FontConfigWarmUp {
public:
    FontConfigWarmUp();
    ~FontConfigWarmUp();
    FontConfigWarmUp(const FontConfigWarmUp&) = delete;
    FontConfigWarmUp& operator=(const FontConfigWarmUp&) = delete;

private:
    std::thread thread_;
};

}  // namespace velto
