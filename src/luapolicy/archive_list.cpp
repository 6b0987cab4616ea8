#include "luapolicy/archive_list.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "luapolicy/archive_reader.h"
#include "luapolicy/zip_sizes.h"

namespace luapolicy {
namespace {

// The ratio is looked at only once the total passes this.
constexpr uint64_t kRatioFloor = uint64_t{1} << 20;
// The first bytes of an entry that decide whether it is opened.
constexpr size_t kSniff = 512;
// Entries between two looks at the stop and the clock.
constexpr uint64_t kEntriesPerCheck = 256;

enum class Sniffed { kNone, kArchive, kSeekable, kCompressed };

bool StartsWith(const uint8_t* p, size_t n, std::string_view magic, size_t at = 0) {
  return n >= at + magic.size() && std::memcmp(p + at, magic.data(), magic.size()) == 0;
}

// What the first bytes of an entry say it is.
Sniffed Sniff(const uint8_t* p, size_t n) {
  using namespace std::string_view_literals;
  for (std::string_view m :
       {"PK\x03\x04"sv, "PK\x05\x06"sv, "PK\x07\x08"sv, "7z\xBC\xAF\x27\x1C"sv}) {
    if (StartsWith(p, n, m)) return Sniffed::kSeekable;
  }
  for (std::string_view m :
       {"Rar!\x1A\x07"sv, "070701"sv, "070702"sv, "070707"sv, "!<arch>\n"sv, "MSCF"sv, "xar!"sv}) {
    if (StartsWith(p, n, m)) return Sniffed::kArchive;
  }
  if (StartsWith(p, n, "ustar", 257) || StartsWith(p, n, "-lh", 2)) return Sniffed::kArchive;
  for (std::string_view m :
       {"\x1F\x8B"sv, "BZh"sv,
        "\xFD"
        "7zXZ\x00"sv,
        "\x28\xB5\x2F\xFD"sv, "\x1F\x9D"sv, "\x04\x22\x4D\x18"sv, "\x5D\x00\x00"sv}) {
    if (StartsWith(p, n, m)) return Sniffed::kCompressed;
  }
  return Sniffed::kNone;
}

const char* TypeName(mode_t type) {
  switch (type) {
    case AE_IFREG:
      return "file";
    case AE_IFDIR:
      return "directory";
    case AE_IFLNK:
      return "symlink";
    case AE_IFIFO:
      return "fifo";
    case AE_IFCHR:
      return "character";
    case AE_IFBLK:
      return "block";
    case AE_IFSOCK:
      return "socket";
    default:
      return "other";
  }
}

// The data of a parent reader's current entry as a block source: the sniffed
// prefix first, then the rest of the block it ended in, then the parent's
// further blocks.
class EntryBlocks : public BlockSource {
 public:
  EntryBlocks(archive* parent, const uint8_t* prefix, size_t prefix_size, const void* rest,
              size_t rest_size)
      : parent_(parent),
        prefix_(prefix),
        prefix_size_(prefix_size),
        rest_(rest),
        rest_size_(rest_size) {}

  la_ssize_t Next(archive* a, const void** block) override {
    if (prefix_size_ > 0) {
      *block = prefix_;
      const size_t n = prefix_size_;
      prefix_size_ = 0;
      return static_cast<la_ssize_t>(n);
    }
    if (rest_size_ > 0) {
      *block = rest_;
      const size_t n = rest_size_;
      rest_size_ = 0;
      return static_cast<la_ssize_t>(n);
    }
    size_t size = 0;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(parent_, block, &size, &offset);
    if (r == ARCHIVE_EOF) return 0;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      failed_ = true;
      archive_set_error(a, EIO, "%s", ErrorText(parent_).c_str());
      return -1;
    }
    produced_ += size;
    return static_cast<la_ssize_t>(size);
  }

  uint64_t produced() const { return produced_; }
  bool failed() const { return failed_; }

 private:
  archive* parent_;
  const uint8_t* prefix_;
  size_t prefix_size_;
  const void* rest_;
  size_t rest_size_;
  uint64_t produced_ = 0;
  bool failed_ = false;
};

// Bytes in memory as a block source that seeks.
class MemoryBlocks : public BlockSource {
 public:
  MemoryBlocks(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  la_ssize_t Next(archive*, const void** block) override {
    *block = data_ + at_;
    const size_t n = size_ - at_;
    at_ = size_;
    return static_cast<la_ssize_t>(n);
  }
  bool CanSeek() const override { return true; }
  int64_t Seek(int64_t offset, int whence) override {
    const int64_t base = whence == SEEK_SET   ? 0
                         : whence == SEEK_CUR ? static_cast<int64_t>(at_)
                                              : static_cast<int64_t>(size_);
    const int64_t to = base + offset;
    if (to < 0 || to > static_cast<int64_t>(size_)) return -1;
    at_ = static_cast<size_t>(to);
    return to;
  }
  int64_t Skip(int64_t request) override {
    const int64_t step = std::min<int64_t>(request, static_cast<int64_t>(size_ - at_));
    if (step <= 0) return 0;
    at_ += static_cast<size_t>(step);
    return step;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

class Lister {
 public:
  Lister(InputBlocks* top, const ArchiveLimits& limits, EntrySink* sink)
      : top_(top), limits_(limits), sink_(sink) {}

  // Lists the archive that `a` reads, at `depth`, its entries held by the
  // entry `parent`; `where` prefixes failure messages ("a.zip: b.tar: ").
  // False once the listing must end (result() says why).
  // `zip` (may be null): the compressed sizes from the directory of the zip
  // that `a` reads.
  bool List(archive* a, int depth, int64_t parent, const std::string& where, ZipSizes* zip) {
    const bool spans = archive_filter_count(a) <= 1;
    ArchiveEntry pending;
    bool have_pending = false;
    int64_t pending_at = -1;
    int64_t pending_index = -1;
    for (;;) {
      if (++headers_ % kEntriesPerCheck == 0 && !top_->Check()) return Ended();
      archive_entry* e = nullptr;
      const int r = archive_read_next_header(a, &e);
      if (r == ARCHIVE_EOF) break;
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return Fail(where, a);
      if (!RatioOk()) return false;
      const int64_t at = archive_read_header_position(a);
      if (have_pending) {
        Flush(
            pending_index, &pending,
            CompressedSize(a, zip, pending.name, spans && at > pending_at ? at - pending_at : -1));
      }
      if (++entries_ > limits_.entries) return Limit("entries");
      ArchiveEntry entry;
      Describe(e, depth, parent, &entry);
      entry_index_ = next_index_++;
      if (entry.size >= 0 && std::strcmp(entry.type, "file") == 0) {
        total_ += static_cast<uint64_t>(entry.size);
        if (total_ > limits_.bytes) return Limit("bytes");
      }
      if (std::strcmp(entry.type, "file") == 0 && !entry.encrypted && entry.size != 0 &&
          !Inspect(a, &entry, depth, where)) {
        return false;
      }
      pending = std::move(entry);
      pending_index = entry_index_;
      have_pending = true;
      pending_at = at;
    }
    if (!RatioOk()) return false;
    if (have_pending) {
      const int64_t end = archive_filter_bytes(a, 0);
      Flush(
          pending_index, &pending,
          CompressedSize(a, zip, pending.name, spans && end > pending_at ? end - pending_at : -1));
    }
    return true;
  }

  ListResult result() const { return result_; }
  int64_t handed() const { return handed_; }

 private:
  // An entry's compressed size: from the zip's directory; for a format
  // whose header positions are offsets in the input (tar, cpio, ar, not
  // compressed as a whole), `span`, the bytes from its header to the next;
  // else -1.
  static int64_t CompressedSize(archive* a, ZipSizes* zip, const std::string& name, int64_t span) {
    const int base = archive_format(a) & ARCHIVE_FORMAT_BASE_MASK;
    if (base == ARCHIVE_FORMAT_ZIP) {
      return zip != nullptr ? zip->Take(name) : -1;
    }
    const bool spans =
        base == ARCHIVE_FORMAT_TAR || base == ARCHIVE_FORMAT_CPIO || base == ARCHIVE_FORMAT_AR;
    return spans ? span : -1;
  }

  void Describe(archive_entry* e, int depth, int64_t parent, ArchiveEntry* entry) {
    const char* name = archive_entry_pathname(e);
    if (name == nullptr) name = archive_entry_pathname_utf8(e);
    entry->name = name != nullptr ? name : "";
    entry->depth = depth;
    entry->parent = parent;
    entry->type = TypeName(archive_entry_filetype(e));
    if (const char* hard = archive_entry_hardlink(e)) {
      entry->type = "hardlink";
      entry->target = hard;
    } else if (const char* sym = archive_entry_symlink(e)) {
      entry->target = sym;
    }
    if (archive_entry_size_is_set(e)) entry->size = archive_entry_size(e);
    // Only a regular file's size is its content (a cpio symlink records its
    // target's length).
    if (std::strcmp(entry->type, "file") != 0) entry->size = 0;
    entry->encrypted = archive_entry_is_encrypted(e) != 0;
    entry->unsafe = UnsafeName(entry->name);
    if (archive_entry_mtime_is_set(e)) {
      entry->mtime = archive_entry_mtime(e);
      entry->has_mtime = true;
    }
  }

  // Reads the first bytes of the current (regular, unencrypted) entry; lists
  // it when it is an archive; reads it to its end when its size is unknown.
  bool Inspect(archive* a, ArchiveEntry* entry, int depth, const std::string& where) {
    uint8_t sniff[kSniff];
    size_t have = 0;
    const void* rest = nullptr;
    size_t rest_size = 0;
    uint64_t produced = 0;
    bool ended = false;
    while (have < kSniff) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      const int r = archive_read_data_block(a, &block, &size, &offset);
      if (r == ARCHIVE_EOF) {
        ended = true;
        break;
      }
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return Fail(where + entry->name + ": ", a);
      produced += size;
      if (size == 0 || block == nullptr) continue;
      const size_t take = std::min(size, kSniff - have);
      std::memcpy(sniff + have, block, take);
      have += take;
      rest = static_cast<const uint8_t*>(block) + take;
      rest_size = size - take;
    }
    const Sniffed kind = Sniff(sniff, have);
    if (kind == Sniffed::kSeekable && entry->size > 0 &&
        static_cast<uint64_t>(entry->size) <= kWholeNested) {
      if (depth + 1 > limits_.depth) return Limit("depth");
      return InspectWhole(a, entry, depth, where, sniff, have, rest, rest_size, ended);
    }
    if (kind != Sniffed::kNone) {
      if (depth + 1 > limits_.depth) return Limit("depth");
      EntryBlocks blocks(a, sniff, have, rest, rest_size);
      std::string error;
      ArchivePtr inner = OpenReader(&blocks, &error);
      if (inner == nullptr) {
        if (top_->stopped() || !top_->limit().empty()) return Ended();
        if (kind == Sniffed::kArchive || blocks.failed()) {
          return Failed(where + entry->name + ": " + error);
        }
        // A compressed stream that holds no archive: a plain file.
      } else {
        const int64_t self = entry_index_;
        if (!List(inner.get(), depth + 1, self, where + entry->name + ": ", nullptr)) return false;
        entry_index_ = self;
      }
      produced += blocks.produced();
      ended = false;
    }
    // A recorded size was counted at the header; libarchive skips the rest.
    if (entry->size >= 0) return true;
    if (!ended) {
      // The size is unknown: read to the end, counting.
      for (int blocks = 1;; ++blocks) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int r = archive_read_data_block(a, &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return Fail(where + entry->name + ": ", a);
        produced += size;
        if (total_ + produced > limits_.bytes) return Limit("bytes");
        if (blocks % 16 == 0) {
          if (!top_->Check()) return Ended();
          if (!RatioOk(total_ + produced)) return false;
        }
      }
    }
    entry->size = static_cast<int64_t>(produced);
    total_ += produced;
    if (total_ > limits_.bytes) return Limit("bytes");
    return true;
  }
  // Reads the current entry (a zip or 7z of entry->size bytes, its first
  // `have` in `sniff`, then `rest`) whole into memory and lists it.
  bool InspectWhole(archive* a, ArchiveEntry* entry, int depth, const std::string& where,
                    const uint8_t* sniff, size_t have, const void* rest, size_t rest_size,
                    bool ended) {
    const size_t size = static_cast<size_t>(entry->size);
    uint8_t* whole = sink_->Hold(size);
    size_t at = std::min(have, size);
    if (at > 0) std::memcpy(whole, sniff, at);
    const size_t first = rest != nullptr ? std::min(rest_size, size - at) : 0;
    if (first > 0) std::memcpy(whole + at, rest, first);
    at += first;
    while (!ended && at < size) {
      const void* block = nullptr;
      size_t n = 0;
      la_int64_t offset = 0;
      const int r = archive_read_data_block(a, &block, &n, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return Fail(where + entry->name + ": ", a);
      if (n == 0 || block == nullptr) continue;
      const size_t take = std::min(n, size - at);
      std::memcpy(whole + at, block, take);
      at += take;
    }
    if (at < size) return Failed(where + entry->name + ": shorter than its recorded size");
    ZipSizes zip = ReadZipSizes(
        [whole, size](uint64_t offset, size_t n, uint8_t* out) {
          if (offset > size || size - offset < n) return false;
          std::memcpy(out, whole + offset, n);
          return true;
        },
        size);
    MemoryBlocks blocks(whole, size);
    std::string error;
    ArchivePtr inner = OpenReader(&blocks, &error);
    if (inner == nullptr) return Failed(where + entry->name + ": " + error);
    const int64_t self = entry_index_;
    if (!List(inner.get(), depth + 1, self, where + entry->name + ": ", &zip)) return false;
    entry_index_ = self;
    return true;
  }

  void Flush(int64_t index, ArchiveEntry* entry, int64_t csize) {
    entry->csize = csize;
    sink_->Entry(index, *entry);
    ++handed_;
    result_.entries = handed_;
  }

  bool RatioOk() { return RatioOk(total_); }
  bool RatioOk(uint64_t total) {
    if (total <= kRatioFloor) return true;
    const double base = static_cast<double>(top_->RatioBase());
    if (static_cast<double>(total) > limits_.ratio * base) return Limit("ratio");
    return true;
  }

  bool Limit(const char* what) {
    result_.outcome = ListOutcome::kLimit;
    result_.message = LimitMessage(what, limits_);
    return false;
  }
  bool Failed(std::string message) {
    result_.outcome = ListOutcome::kFailed;
    result_.message = std::move(message);
    return false;
  }
  // The end of a listing that a bound of the input ended (a limit that its
  // blocks recorded, the stop), or else a failure of `a`.
  bool Fail(const std::string& where, archive* a) {
    if (top_->stopped() || !top_->limit().empty()) return Ended();
    return Failed(where + ErrorText(a));
  }
  bool Ended() {
    if (top_->stopped()) {
      result_.outcome = ListOutcome::kStopped;
      result_.message = "stopped";
    } else {
      result_.outcome = ListOutcome::kLimit;
      result_.message = top_->limit();
    }
    return false;
  }

  InputBlocks* top_;
  const ArchiveLimits& limits_;
  EntrySink* sink_;
  ListResult result_;
  uint64_t headers_ = 0;
  uint64_t entries_ = 0;
  uint64_t total_ = 0;
  int64_t next_index_ = 0;
  int64_t entry_index_ = -1;
  int64_t handed_ = 0;
};

// An input that hands out `prefix` first (bytes already read from `rest`),
// then reads `rest`.
class PrefixInput : public Input {
 public:
  PrefixInput(const uint8_t* prefix, size_t size, Input* rest)
      : prefix_(prefix), size_(size), rest_(rest) {}
  util::Result<size_t> Read(uint8_t* data, size_t size) override {
    if (at_ < size_) {
      const size_t n = std::min(size, size_ - at_);
      std::memcpy(data, prefix_ + at_, n);
      at_ += n;
      return n;
    }
    return rest_->Read(data, size);
  }

 private:
  const uint8_t* prefix_;
  size_t size_;
  size_t at_ = 0;
  Input* rest_;
};

// Reads from `input` into `out` until `want` bytes or the end; the count, or
// the read's failure.
util::Result<size_t> ReadUpTo(Input* input, uint8_t* out, size_t want) {
  size_t have = 0;
  while (have < want) {
    util::Result<size_t> got = input->Read(out + have, want - have);
    if (!got.ok()) return got;
    if (got.value() == 0) break;
    have += got.value();
  }
  return have;
}

ListResult ListInput(Input* input, const ArchiveLimits& limits, EntrySink* sink,
                     const std::function<bool()>& stopped);

// The directory sizes of the input when it seeks and starts like a zip; its
// position is left where it was.
ZipSizes TopZipSizes(Input* input) {
  if (!input->CanSeek()) return {};
  const int64_t start = input->Seek(0, SEEK_CUR);
  const int64_t end = input->Seek(0, SEEK_END);
  auto read_at = [&](uint64_t offset, size_t n, uint8_t* out) {
    if (input->Seek(start + static_cast<int64_t>(offset), SEEK_SET) < 0) return false;
    for (size_t have = 0; have < n;) {
      util::Result<size_t> got = input->Read(out + have, n - have);
      if (!got.ok() || got.value() == 0) return false;
      have += got.value();
    }
    return true;
  };
  ZipSizes sizes;
  uint8_t head[4];
  if (start >= 0 && end > start && read_at(0, sizeof head, head) && head[0] == 'P' &&
      head[1] == 'K') {
    sizes = ReadZipSizes(read_at, static_cast<uint64_t>(end - start));
  }
  input->Seek(start, SEEK_SET);
  return sizes;
}

}  // namespace

uint8_t* EntrySink::Hold(size_t size) {
  held_.emplace_back(new uint8_t[size]);
  return held_.back().get();
}

std::string LimitMessage(const char* what, const ArchiveLimits& limits) {
  std::string value;
  const std::string_view w(what);
  if (w == "entries")
    value = std::to_string(limits.entries);
  else if (w == "bytes")
    value = std::to_string(limits.bytes);
  else if (w == "ratio")
    value = std::to_string(static_cast<uint64_t>(limits.ratio));
  else if (w == "depth")
    value = std::to_string(limits.depth);
  else if (w == "read")
    value = std::to_string(limits.read);
  else
    value = std::to_string(static_cast<uint64_t>(limits.seconds));
  return "archive limit: " + std::string(what) + " (" + value + ")";
}

bool UnsafeName(const std::string& name) {
  if (name.empty()) return false;
  if (name[0] == '/' || name[0] == '\\') return true;
  if (name.size() >= 2 && name[1] == ':' && ((name[0] | 0x20) >= 'a' && (name[0] | 0x20) <= 'z'))
    return true;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0) return true;
    start = end + 1;
  }
  return false;
}

ListResult ListArchive(Input* input, const ArchiveLimits& limits, EntrySink* sink,
                       const std::function<bool()>& stopped) {
  if (input->CanSeek()) return ListInput(input, limits, sink, stopped);
  // An input read once (a protected file's plaintext, a pipe): a zip or 7z
  // of at most kWholeNested bytes is held whole and read as a file (a 7z
  // needs to seek; a zip's directory has its sizes); anything else streams.
  uint8_t head[kSniff];
  util::Result<size_t> got = ReadUpTo(input, head, sizeof head);
  if (!got.ok()) return ListResult{ListOutcome::kFailed, got.status().message(), 0};
  if (Sniff(head, got.value()) == Sniffed::kSeekable) {
    const size_t cap = static_cast<size_t>(
        std::min<uint64_t>(kWholeNested, std::max<uint64_t>(limits.read, sizeof head)));
    uint8_t* whole = sink->Hold(cap);
    std::memcpy(whole, head, got.value());
    util::Result<size_t> more = ReadUpTo(input, whole + got.value(), cap - got.value());
    if (!more.ok()) return ListResult{ListOutcome::kFailed, more.status().message(), 0};
    const size_t have = got.value() + more.value();
    if (have < cap) {
      MemoryInput memory(whole, have);
      return ListInput(&memory, limits, sink, stopped);
    }
    PrefixInput rest(whole, have, input);
    return ListInput(&rest, limits, sink, stopped);
  }
  PrefixInput rest(head, got.value(), input);
  return ListInput(&rest, limits, sink, stopped);
}

namespace {

ListResult ListInput(Input* input, const ArchiveLimits& limits, EntrySink* sink,
                     const std::function<bool()>& stopped) {
  const auto deadline =
      InputBlocks::Clock::now() + std::chrono::duration_cast<InputBlocks::Clock::duration>(
                                      std::chrono::duration<double>(limits.seconds));
  ZipSizes zip = TopZipSizes(input);
  InputBlocks top(input, limits, deadline, stopped);
  Lister lister(&top, limits, sink);
  std::string error;
  ArchivePtr a = OpenReader(&top, &error);
  if (a == nullptr) {
    ListResult r;
    if (top.stopped()) {
      r.outcome = ListOutcome::kStopped;
      r.message = "stopped";
    } else if (!top.limit().empty()) {
      r.outcome = ListOutcome::kLimit;
      r.message = top.limit();
    } else {
      r.outcome = ListOutcome::kFailed;
      r.message = error;
    }
    return r;
  }
  lister.List(a.get(), 0, -1, "", &zip);
  return lister.result();
}

}  // namespace

}  // namespace luapolicy
