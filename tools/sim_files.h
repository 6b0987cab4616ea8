// Making the files that the simulator serves: generated records, records of
// the real files under a directory, and real files written for a run.
// Thread-safety: plain functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim_store.h"
#include "util/status.h"

namespace sim {

struct GenOptions {
  int64_t files_per_session = 10;              // files sharing one session_uuid
  int64_t file_size = 1024;                    // size of generated or written files
  std::string path_prefix = "/srv/transfers";  // parent of generated paths
};

// The session_uuid of session number `n`: a UUID-shaped text unique per n.
std::string SessionUuid(int64_t n);

// `count` records named by the sequence numbers first_seq, first_seq+1, ...;
// file i (from 0) ended at end_date + i * spread_s / count (Unix seconds).
// Their paths do not exist.
std::vector<NewFile> GenerateFiles(int64_t count, int64_t first_seq, int64_t end_date,
                                   int64_t spread_s, const GenOptions& options);

// One record per regular file under `dir` (recursively, in path order), with
// the absolute path and the real size; files of one directory share a
// session. Their FileId is left empty for the store to name.
util::Result<std::vector<NewFile>> ScanDirectory(const std::string& dir, int64_t end_date,
                                                 int64_t spread_s);

// Writes `count` files of options.file_size pseudo-random bytes under `dir`
// as "sim-session-<k>/sim-<seq>.dat", numbered from first_seq, grouped by
// options.files_per_session. Creates the directories it needs.
util::Status WriteFiles(const std::string& dir, int64_t count, int64_t first_seq,
                        const GenOptions& options);

}  // namespace sim
