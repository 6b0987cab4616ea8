// Where the logger's lines go: a descriptor (standard output or error, or a
// file opened for appending) or the rotating writer. Internal to the logger.
//
// Every line is handed over in one Write and reaches the output in one
// write(2), so lines of several threads never interleave:
//   - a regular file needs no lock of ours: the kernel serialises writes to
//     one open file, and each lands whole (at the end, for O_APPEND);
//   - anything else (a pipe, a socket such as journald's stream, a terminal)
//     is written under the output's own lock, held for the write(2) only:
//     a pipe keeps only writes up to PIPE_BUF whole;
//   - the rotating writer has its lock around the size check, rotation and
//     the write.
// The line is formatted before, outside every lock.
//
// Thread-safety: Write and Finish may be called from any thread at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "log/rotating_writer.h"
#include "util/status.h"

namespace logging {

class Output {
 public:
  virtual ~Output() = default;
  // Writes all of `line` in one write(2); the error names the output.
  virtual util::Status Write(std::string_view line) = 0;
  // Waits, until `deadline` at most, for housekeeping after rotations.
  virtual void Finish(std::chrono::steady_clock::time_point /*deadline*/) {}
  // Opens a log file at its path again (after logrotate moved it away);
  // standard streams stay as they are. On failure the old file stays.
  virtual util::Status Reopen() { return util::Status::Ok(); }
  // The descriptor written to, when it is one of the standard streams;
  // -1 otherwise.
  virtual int standard_fd() const { return -1; }
};

// Standard output or standard error (`fd` 1 or 2, not closed by the output).
std::unique_ptr<Output> StandardOutput(int fd);

// `path` opened for appending (created with 0660 when missing), or the error
// "open <path>: <reason>".
util::Result<std::unique_ptr<Output>> FileOutput(const std::string& path);

// The rotating writer with `options`.
std::unique_ptr<Output> RotatingOutput(RotatingWriterOptions options);

// True when the environment's JOURNAL_STREAM ("<device>:<inode>") names the
// file open at `fd`: the stream is journald's, which reads a "<N>" priority
// prefix at the start of each line (sd-daemon(3)).
bool IsJournalStream(int fd);

}  // namespace logging
