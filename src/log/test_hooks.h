// Hooks for tests of code that logs: not for the executable's own code.
//
// Thread-safety: call while no other thread logs.
#pragma once

namespace logging {

// Back to the initial state (standard error, info, initial layout), closing
// any file or rotating writer that was configured.
void ResetForTesting();

}  // namespace logging
