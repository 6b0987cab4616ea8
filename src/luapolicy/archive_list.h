// The archive lister beneath archive.list: reads an archive (zip, tar plain
// or compressed with gzip, bzip2, xz, lzma, zstd, lz4 or compress, 7z, rar
// and rar5, cpio, ar, iso9660, cab, lha, xar) through libarchive from an
// Input, descends into the archives inside it, and hands every entry to a
// sink; or stops at the first limit or failure. Hostile input is expected:
// every bound below holds whatever the archive declares.
//
// Limits (ArchiveLimits, defaults in brackets):
//   entries  entries at all depths together [10,000]
//   bytes    total size of the entries at all depths (a nested archive
//            counts, and so does each of its entries) [4 GiB]
//   ratio    total size to the bytes of the input (its size when it can
//            seek, else the bytes read so far); looked at after each header
//            (when the entries before it have been passed) and at the end,
//            once the total passes 1 MiB [1000]
//   depth    archives inside archives: the input is depth 0, an archive in
//            it depth 1; one deeper than this is refused [3]
//   read     bytes read from the input [16 GiB]
//   seconds  wall time of the whole listing [60]
// A limit passed ends the listing with kLimit and the message
// "archive limit: <what> (<limit>)".
//
// A regular entry that starts like an archive or a compressed stream (by its
// first bytes) is opened as an archive in turn; a compressed stream that
// holds no archive is an ordinary file. An entry whose size the archive does
// not record (zip entries with a data descriptor, read as a stream) is read
// to its end to learn it. Encrypted entries are never read. Nothing runs an
// external program: only the built-in decompressors are enabled.
//
// Thread-safety: a call works on its own libarchive objects; any number of
// threads may list at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "luapolicy/input.h"

namespace luapolicy {

struct ArchiveLimits {
  uint64_t entries = 10000;
  uint64_t bytes = uint64_t{4} << 30;
  double ratio = 1000;
  int depth = 3;
  uint64_t read = uint64_t{16} << 30;
  double seconds = 60;
};

struct ArchiveEntry {
  std::string name;   // as the archive stores it
  int64_t size = -1;  // -1: unknown (never for a regular file once listed)
  // A zip entry's compressed size (from the zip's directory, when the zip can
  // be read as a file: the input seeks, or a nested zip held whole); in a
  // tar, cpio or ar not compressed as a whole, the bytes from its header to
  // the next; -1 otherwise (compressed tars, 7z, rar, ...).
  int64_t csize = -1;
  const char* type = "file";  // file, directory, symlink, hardlink, fifo, character, block, socket
  bool encrypted = false;
  bool unsafe = false;  // see UnsafeName
  int depth = 0;
  int64_t parent = -1;  // index of the entry that holds this one's archive
  std::string target;   // of a symlink or hardlink
  int64_t mtime = 0;
  bool has_mtime = false;
};

// Where the lister puts entries: Entry(index, e) for indexes 0, 1, ... in no
// fixed order (a container's entry comes after the entries inside it), each
// index once. It may throw (a Lua memory error, std::bad_alloc); the lister
// frees what it holds and lets it pass.
class EntrySink {
 public:
  virtual ~EntrySink() = default;
  virtual void Entry(int64_t index, const ArchiveEntry& entry) = 0;
  // `size` bytes that stay valid until the listing ends, to hold a nested
  // zip or 7z archive whole (kWholeNested at most), so that it is read as
  // from a file that seeks; may throw like Entry. This one keeps them itself.
  virtual uint8_t* Hold(size_t size);

 private:
  std::vector<std::unique_ptr<uint8_t[]>> held_;
};

// A nested zip or 7z archive up to this size is held whole in memory (a 7z
// cannot be read without seeking, and a zip read as a stream does not say
// the sizes of entries written with a data descriptor), and so is one of an
// input that cannot seek (a protected file, a pipe); a larger one is read
// as a stream.
inline constexpr size_t kWholeNested = 16 << 20;

enum class ListOutcome { kOk, kLimit, kFailed, kStopped };

struct ListResult {
  ListOutcome outcome = ListOutcome::kOk;
  std::string message;  // kLimit, kFailed
  int64_t entries = 0;  // handed to the sink (all of them only for kOk)
};

// Lists the archive that `input` holds. `stopped` (may be empty) is asked
// between entries and blocks; when it says yes the listing ends with
// kStopped.
ListResult ListArchive(Input* input, const ArchiveLimits& limits, EntrySink* sink,
                       const std::function<bool()>& stopped);

// Whether an entry name is unsafe to extract: absolute (a leading '/' or
// '\', or a drive letter and ':'), a ".." component (with '/' or '\' as the
// separator), or a control character (below 0x20, or 0x7f).
bool UnsafeName(const std::string& name);

// "archive limit: <what> (<limit>)" texts, one place for the lister and the
// entry reader.
std::string LimitMessage(const char* what, const ArchiveLimits& limits);

}  // namespace luapolicy
