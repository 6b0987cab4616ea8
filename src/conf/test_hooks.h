// Hooks for tests of code that loads the configuration: not for the
// executable's own code.
//
// Thread-safety: call before any load, from the test's main thread.
#pragma once

#include <string>

namespace conf {

// Take `dir` as the executable's directory (so the configuration is searched
// in and written to `dir`/../config); the empty text restores the real one.
void SetExecutableDirForTesting(std::string dir);
// Search `dir` instead of "/opt/quillon/etc/"; the empty text restores it.
void SetSystemConfigDirForTesting(std::string dir);

}  // namespace conf
