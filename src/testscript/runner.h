// The script test runner behind the `test-script` command: runs one script
// worker once on a simulated record of a local file, as the daemon would, and
// throws away the status records that the run produces. No server is
// contacted; what the administrator sees is the log.
//
// Thread-safety: Start runs on the calling thread and starts two threads of
// its own (the worker and the drain task), both joined before it returns.
#pragma once

#include <string>

#include "api/records.h"
#include "conf/config.h"

namespace testscript {

// The fixed identifiers of the simulated record.
inline constexpr char kFileId[] = "209ca322-e277-4314-b93c-340c6e80a229";
inline constexpr char kSessionUuid[] = "e4585523-4431-4d9e-9bd2-108217439c34";

// Runs the configured script (LuaFilePath, the configuration decoded with the
// given command-line flags) once for the file at `fts.Path`.
// Returns when the run is over; it has no result of its own (what the
// administrator sees is the log). Ends the process with status 1 (fatal log)
// when the configuration cannot be decoded, the file cannot be looked up or
// the script cannot be read; a failing script is only logged.
// `fts` carries Path, ServerName and ServerId; its other fields are ignored.
void Start(const api::FileTransferStatistic& fts, const conf::FlagOverrides& flags);

// The simulated record for `fts.Path`: the file's size (following symbolic
// links) in Size, BytesContiguous and BytesWritten, 1024 times it in Elapsed,
// LocalId 1, NewFile true, Status "validating", the fixed identifiers, and
// Path, ServerId and ServerName from `fts`. Ends the process (fatal log
// "Unable to open file" with the field `error`) when the file cannot be looked
// up; the file is not opened.
api::FileTransferStatistic SimulatedRecord(const api::FileTransferStatistic& fts);

}  // namespace testscript
