// Writers that the decrypting reader hands plaintext to: one that collects
// it in memory and one that buffers 4,096 bytes in front of an output file.
//
// Thread-safety: a writer belongs to one thread.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "util/status.h"

namespace unprotect {

class Writer {
 public:
  virtual ~Writer() = default;
  // Takes up to `n` bytes of `data` and returns how many it took; it takes
  // fewer than `n` only on failure, and then sets *error.
  virtual size_t Write(const uint8_t* data, size_t n, util::Status* error) = 0;
};

// Collects everything written in a string.
class StringWriter : public Writer {
 public:
  size_t Write(const uint8_t* data, size_t n, util::Status* error) override;
  const std::string& data() const { return data_; }

 private:
  std::string data_;
};

// Writes to a file through a 4,096-byte buffer. A write failure sticks:
// every later Write and Flush reports it again. The file is closed by Close
// or by the destructor.
class FileWriter : public Writer {
 public:
  static constexpr size_t kBufferSize = 4096;

  // Tells whether the file opened for writing may be written: an error
  // refuses it before anything in it has changed.
  using Check = std::function<util::Status(const struct stat& opened)>;

  // Creates (or truncates) `path` for reading and writing with the
  // permissions 0666 less the process's file-creation mask. The error names
  // the path: "open PATH: system text". With `check`, an existing file is
  // truncated only once the check has accepted it; a refused one is left as
  // it was and the check's error returned.
  static util::Result<std::unique_ptr<FileWriter>> Create(const std::string& path,
                                                          const Check& check = nullptr);
  ~FileWriter() override;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  size_t Write(const uint8_t* data, size_t n, util::Status* error) override;
  // Writes out what is buffered.
  util::Status Flush();
  // Closes the file without flushing; harmless twice.
  util::Status Close();

 private:
  FileWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // Writes all `n` bytes to the file; false (with error_ set) on failure.
  bool WriteOut(const uint8_t* data, size_t n);

  int fd_;
  std::string path_;
  uint8_t buffer_[kBufferSize];
  size_t used_ = 0;
  util::Status error_;
};

}  // namespace unprotect
