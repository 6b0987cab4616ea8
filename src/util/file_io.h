// Whole-file reads and complete writes on descriptors, with the errors in the
// shape of system_error.h ("read /x: Is a directory").
//
// Thread-safety: no shared state; the caller owns every descriptor it passes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/status.h"
#include "util/system_error.h"

namespace util {

struct ReadFileOptions {
  // Open without blocking and read only a regular file: a FIFO or device
  // under the name fails with "read PATH: not a regular file" instead of
  // hanging the caller.
  bool regular_only = false;
  // The form of the system's text in the error.
  ErrnoCase text_case = ErrnoCase::kAsSystem;
};

// The whole content of the file at `path`. Errors: "open PATH: text" when it
// cannot be opened, "read PATH: text" when a read fails (a directory gives
// "read PATH: Is a directory").
Result<std::string> ReadWholeFile(const std::string& path, ReadFileOptions options = {});

// Writes all of `data` to `fd`, going on after short writes and EINTR.
// Returns 0, or the errno value of the write that failed (EIO when write(2)
// wrote nothing without an error). `*written`, when given, receives the bytes
// written, on failure too.
[[nodiscard]] int WriteAll(int fd, std::string_view data, size_t* written = nullptr);

}  // namespace util
