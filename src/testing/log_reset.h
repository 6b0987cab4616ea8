// Puts the process-wide logger back in its initial state (standard error,
// info, the initial layout), closing every file and rotating writer that was
// configured before.
//
// Why it lives here: the executable configures its logger once and never
// resets it (a sink it replaces is kept, since another thread may still be
// writing to it). Tests configure it again and again in one process and must
// close what they opened, which is safe only while no other thread logs; so
// the reset is test support, reaching into the logger's state
// (log/logger_state.h), and is never linked into the executable.
//
// Thread-safety: call while no other thread logs.
#pragma once

namespace testsupport {

void ResetLogging();

}  // namespace testsupport
