// The compressed size of each entry of a zip archive, from its central
// directory: what libarchive does not report. The archive lister reads it
// for a zip that it can seek in (a file, a nested zip held whole) and gives
// each entry its `csize` from here.
//
// Hostile input: every offset and length is checked against the archive's
// size; at most the last 65,557 bytes (the end record and its comment) and a
// directory of at most kMaxZipDirectory bytes are read. A zip without a
// readable directory gives no sizes, not an error (the listing reports it).
//
// Thread-safety: plain functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace luapolicy {

inline constexpr size_t kMaxZipDirectory = 64 << 20;

// Reads `n` bytes at `offset` of the archive into `out`; false when it
// cannot.
using ReadAt = std::function<bool(uint64_t offset, size_t n, uint8_t* out)>;

// The compressed sizes of a zip's entries, in its directory's order.
class ZipSizes {
 public:
  void Add(std::string name, uint64_t csize) {
    entries_.push_back({std::move(name), csize, false});
  }
  // The compressed size of the next entry called `name` not taken yet: the
  // one at the cursor when its name matches (libarchive lists a zip in its
  // directory's order, as a rule), else the first of that name; -1 when
  // there is none.
  int64_t Take(const std::string& name);
  bool empty() const { return entries_.empty(); }

 private:
  struct Entry {
    std::string name;
    uint64_t csize;
    bool taken;
  };
  std::vector<Entry> entries_;
  size_t next_ = 0;
  std::unordered_multimap<std::string_view, size_t> by_name_;  // made at the first miss
};

// The sizes of the zip of `size` bytes that `read_at` reads; empty when it
// has no central directory that can be read.
ZipSizes ReadZipSizes(const ReadAt& read_at, uint64_t size);

}  // namespace luapolicy
