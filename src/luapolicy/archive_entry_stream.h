// One entry's content read out of an archive, as archive.open gives it: the
// archive is read from an Input up to the first entry at depth 0 with the
// asked name, and then that entry's bytes as libarchive decodes them.
//
// Bounds: the search for the entry keeps the lister's limits of entries,
// bytes read and time (archive_list.h); the content keeps `bytes` (the
// entry's decoded size) and `ratio` (decoded bytes to the bytes read from
// the input, past 1 MiB), so a bomb ends with "archive limit: ..." instead of
// streaming on. Reading the content has no time limit (it may go to a slow
// scanner); the stop still ends it.
//
// Thread-safety: a stream belongs to one thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "luapolicy/archive_list.h"
#include "luapolicy/archive_reader.h"
#include "luapolicy/input.h"

namespace luapolicy {

class EntryStream {
 public:
  // How Open ended when it gives null.
  enum class Failure { kNone, kLimit, kFailed, kStopped };

  // Opens the archive in `input` (which must outlive the stream) and moves
  // to the entry `name`. Null with *failure and *message ("archive: no entry
  // 'x'", "archive: 'x' is not a regular file", "archive: 'x' is encrypted",
  // libarchive's text, a limit) when it cannot.
  static std::unique_ptr<EntryStream> Open(Input* input, const std::string& name,
                                           const ArchiveLimits& limits,
                                           std::function<bool()> stopped, Failure* failure,
                                           std::string* message);

  // Reads up to `size` bytes of the content: the count, 0 at the end, or a
  // message (a limit's text, libarchive's, "stopped").
  util::Result<size_t> Read(uint8_t* data, size_t size);
  bool stopped() const { return blocks_.stopped(); }
  // The entry's recorded size, -1 when unknown.
  int64_t size() const { return size_; }

 private:
  EntryStream(Input* input, const ArchiveLimits& limits, std::function<bool()> stopped);

  ArchiveLimits limits_;
  InputBlocks blocks_;
  ArchivePtr a_;
  int64_t size_ = -1;
  uint64_t out_ = 0;
  bool ended_ = false;
};

}  // namespace luapolicy
