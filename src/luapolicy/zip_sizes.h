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
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>

namespace luapolicy {

inline constexpr size_t kMaxZipDirectory = 64 << 20;

// Reads `n` bytes at `offset` of the archive into `out`; false when it
// cannot.
using ReadAt = std::function<bool(uint64_t offset, size_t n, uint8_t* out)>;

// Entry name -> the compressed sizes of the entries of that name, in the
// directory's order.
using ZipSizes = std::unordered_map<std::string, std::deque<uint64_t>>;

// The sizes of the zip of `size` bytes that `read_at` reads; empty when it
// has no central directory that can be read.
ZipSizes ReadZipSizes(const ReadAt& read_at, uint64_t size);

}  // namespace luapolicy
