#pragma once

#include <string>

namespace velto {

// Both sides of a new pseudo-terminal. The descriptors are close-on-exec
// from the start, so no child that another thread starts in the meantime
// inherits them; the owner closes both.
struct PseudoTerminal {
    int master = -1;
    int slave = -1;

    // A pair whose window is rows x columns. On failure both are -1 and
    // errno says why.
    static PseudoTerminal open(unsigned short rows, unsigned short columns);

    // The slave side's path ("/dev/pts/3"), as the programs on it find it;
    // empty when the master is not open or not a terminal's.
    std::string slavePath() const;
};

}  // namespace velto
