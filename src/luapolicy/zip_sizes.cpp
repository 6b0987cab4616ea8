/*
 * Collects the compressed size of each entry from a ZIP file's central directory, then hands the
 * sizes out by name. ReadZipSizes finds the end record in the file's tail, follows the zip64
 * record where needed, and walks the directory. Damage before the walk gives an empty result;
 * damage within it keeps the entries gathered so far. Take then uses up one entry per call.
 */
#include "luapolicy/zip_sizes.h"

#include <algorithm>
#include <vector>

namespace luapolicy {
namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kEnd64Signature = 0x06064b50;
constexpr uint32_t kEnd64LocatorSignature = 0x07064b50;
constexpr uint32_t kEntrySignature = 0x02014b50;
constexpr size_t kEndSize = 22;
constexpr size_t kEntrySize = 46;

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// The cast comes before the shift because a uint16_t widens to int, where 0xffff << 16 does not
// fit.
uint32_t Le32(const uint8_t* p) { return Le16(p) | static_cast<uint32_t>(Le16(p + 2)) << 16; }
uint64_t Le64(const uint8_t* p) { return Le32(p) | static_cast<uint64_t>(Le32(p + 4)) << 32; }

// The zip64 compressed size in the extra field `extra` of `len` bytes, when
// the entry's 32-bit sizes say it is there (0xffffffff).
bool Zip64Compressed(const uint8_t* extra, size_t len, bool size_too, uint64_t* csize) {
  size_t at = 0;
  while (at + 4 <= len) {
    const uint16_t id = Le16(extra + at);
    const uint16_t n = Le16(extra + at + 2);
    if (at + 4 + n > len) return false;
    if (id == 0x0001) {
      // Order: uncompressed size (when its field is 0xffffffff), then compressed.
      const size_t skip = size_too ? 8 : 0;
      // With both sizes in the field, n must be at least 16 and the compressed size starts 8 bytes
      // in; with one, 8 bytes are enough.
      if (n < skip + 8) return false;
      *csize = Le64(extra + at + 4 + skip);
      return true;
    }
    at += 4 + n;
  }
  return false;
}

}  // namespace

// Callers that ask in directory order are served from next_ without a search. The name index is
// built only at the first request out of order. Entries of the same name are given out one by one,
// and -1 means none is left.
int64_t ZipSizes::Take(const std::string& name) {
  while (next_ < entries_.size() && entries_[next_].taken) ++next_;
  if (next_ < entries_.size() && entries_[next_].name == name) {
    entries_[next_].taken = true;
    return static_cast<int64_t>(entries_[next_++].csize);
  }
  if (by_name_.empty()) {
    for (size_t i = 0; i < entries_.size(); ++i) by_name_.emplace(entries_[i].name, i);
  }
  auto [first, last] = by_name_.equal_range(name);
  for (auto it = first; it != last; ++it) {
    Entry& e = entries_[it->second];
    if (!e.taken) {
      e.taken = true;
      return static_cast<int64_t>(e.csize);
    }
  }
  return -1;
}

ZipSizes ReadZipSizes(const ReadAt& read_at, uint64_t size) {
  ZipSizes sizes;
  if (size < kEndSize) return sizes;
  // 22 bytes of end record, the longest comment of 65535 and a 20-byte zip64 locator: 65577 at
  // most.
  const size_t tail = static_cast<size_t>(std::min<uint64_t>(size, kEndSize + 0xffff + 20));
  std::vector<uint8_t> buf(tail);
  if (!read_at(size - tail, tail, buf.data())) return sizes;
  // The end record: the last signature whose comment reaches the end.
  size_t end = tail;
  // Counts down to 0 without wrapping: for a tail of 22 bytes, i starts at 1 and the body sees
  // only 0.
  for (size_t i = tail - kEndSize + 1; i-- > 0;) {
    if (Le32(&buf[i]) == kEndSignature && i + kEndSize + Le16(&buf[i + 20]) == tail) {
      end = i;
      break;
    }
  }
  if (end == tail) return sizes;
  uint64_t count = Le16(&buf[end + 10]);
  uint64_t dir_size = Le32(&buf[end + 12]);
  uint64_t dir_offset = Le32(&buf[end + 16]);
  // A field at its maximum means the real value is in the zip64 record, whose locator sits
  // directly before the end record.
  if ((count == 0xffff || dir_size == 0xffffffff || dir_offset == 0xffffffff) && end >= 20 &&
      Le32(&buf[end - 20]) == kEnd64LocatorSignature) {
    const uint64_t at64 = Le64(&buf[end - 20 + 8]);
    uint8_t rec[56];
    // at64 is compared with size first, so that the subtraction cannot wrap.
    if (at64 > size || size - at64 < sizeof rec || !read_at(at64, sizeof rec, rec) ||
        Le32(rec) != kEnd64Signature) {
      return sizes;
    }
    count = Le64(rec + 32);
    dir_size = Le64(rec + 40);
    dir_offset = Le64(rec + 48);
  }
  // Checked before the allocation below, whose size comes from the file.
  if (dir_size > kMaxZipDirectory || dir_offset > size || size - dir_offset < dir_size)
    return sizes;
  std::vector<uint8_t> dir(static_cast<size_t>(dir_size));
  if (dir_size > 0 && !read_at(dir_offset, dir.size(), dir.data())) return sizes;
  size_t at = 0;
  for (uint64_t i = 0; i < count && at + kEntrySize <= dir.size(); ++i) {
    const uint8_t* e = &dir[at];
    if (Le32(e) != kEntrySignature) break;
    const size_t name_len = Le16(e + 28);
    const size_t extra_len = Le16(e + 30);
    const size_t comment_len = Le16(e + 32);
    // Name, extra field and comment must all lie inside the directory before they are read or
    // skipped.
    if (at + kEntrySize + name_len + extra_len + comment_len > dir.size()) break;
    uint64_t csize = Le32(e + 20);
    if (csize == 0xffffffff && !Zip64Compressed(e + kEntrySize + name_len, extra_len,
                                                Le32(e + 24) == 0xffffffff, &csize)) {
      break;
    }
    sizes.Add(std::string(reinterpret_cast<const char*>(e + kEntrySize), name_len), csize);
    at += kEntrySize + name_len + extra_len + comment_len;
  }
  return sizes;
}

}  // namespace luapolicy
