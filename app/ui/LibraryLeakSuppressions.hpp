#pragma once

namespace velto {

// Read only by LeakSanitizer builds: memory that libraries the window loads
// keep or lose on their own, not ours to free, which would otherwise turn
// every clean exit of a test build into a failure.
// - libdbus: Qt's D-Bus platform pieces keep a buffer for the life of the
//   process.
// - libfontconfig (2.14): parsing its configuration loses the buffers of
//   paths longer than about a hundred bytes, as the cache and config
//   folders under a deep HOME are; a leak report would then depend on
//   where the home folder lies.
inline constexpr const char* kLibraryLeakSuppressions = "leak:libdbus-1.so\nleak:libfontconfig.so\n";

}  // namespace velto
