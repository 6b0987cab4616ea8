// libarchive readers as the lister and the entry reader make them: the
// formats and built-in filters that we accept, over a block source of ours.
//
// Thread-safety: a reader and its source belong to one thread.
#pragma once

#include <archive.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "luapolicy/archive_list.h"
#include "luapolicy/input.h"

namespace luapolicy {

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

// What a reader reads from: blocks handed to libarchive's read callback.
class BlockSource {
 public:
  virtual ~BlockSource() = default;
  // The next block (valid until the next call): its size, 0 at the end; or
  // -1 after archive_set_error(a, ...).
  virtual la_ssize_t Next(archive* a, const void** block) = 0;
  virtual bool CanSeek() const { return false; }
  virtual int64_t Seek(int64_t /*offset*/, int /*whence*/) { return -1; }
  // Skips forward up to `request` bytes, no further than the end; how many
  // were skipped (0: let libarchive read instead). REQUIRES: CanSeek().
  virtual int64_t Skip(int64_t /*request*/) { return 0; }
};

// Makes a reader over `source` (which must outlive it) and opens it, with
// zip, tar, 7z, rar, rar5, cpio, ar, iso9660, cab, lha and xar, and the
// gzip, bzip2, xz, lzma, zstd, lz4 and compress filters. Null with *error
// when it cannot be opened (not an archive, a read failure).
ArchivePtr OpenReader(BlockSource* source, std::string* error);

// The text of the reader's last error (never empty).
std::string ErrorText(archive* a);

// A BlockSource over an Input: reads it in blocks of 64 KiB, counts the
// bytes, and ends the reading at the limit of bytes read, at the deadline
// and when `stopped` says so (looked at every 16 blocks), recording which.
class InputBlocks : public BlockSource {
 public:
  using Clock = std::chrono::steady_clock;
  InputBlocks(Input* input, const ArchiveLimits& limits, Clock::time_point deadline,
              std::function<bool()> stopped);

  la_ssize_t Next(archive* a, const void** block) override;
  bool CanSeek() const override { return input_->CanSeek(); }
  int64_t Seek(int64_t offset, int whence) override;
  int64_t Skip(int64_t request) override;

  uint64_t bytes_read() const { return read_; }
  // The input's size when it can seek (else 0).
  uint64_t size() const { return size_; }
  // What a ratio divides by: the input's size when it is known (a seeking
  // reader may read parts twice), else the bytes read so far; at least 1.
  uint64_t RatioBase() const { return size_ > 0 ? size_ : read_ > 0 ? read_ : 1; }
  // Set when a bound ended the reading: the limit message, or empty.
  const std::string& limit() const { return limit_; }
  bool stopped() const { return stop_seen_; }
  // Looks at the deadline and the stop now; false (and records) when one ended it.
  bool Check();
  void set_deadline(Clock::time_point deadline) { deadline_ = deadline; }

 private:
  Input* input_;
  const ArchiveLimits& limits_;
  Clock::time_point deadline_;
  std::function<bool()> stopped_;
  std::vector<uint8_t> buffer_;
  uint64_t read_ = 0;
  uint64_t size_ = 0;
  int64_t base_ = 0;  // the input's position at the start
  int blocks_ = 0;
  std::string limit_;
  bool stop_seen_ = false;
};

}  // namespace luapolicy
