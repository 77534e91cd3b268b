#pragma once

#include "platform/ProcessRunner.hpp"

namespace velto {

// The status a shell reports for a child: its exit code, or 128 plus the
// signal that ended it (a signalled child has no exit code of its own).
inline int shellStatus(const ProcessResult& result) {
    return result.terminationSignal ? 128 + *result.terminationSignal : result.exitCode;
}

}  // namespace velto
