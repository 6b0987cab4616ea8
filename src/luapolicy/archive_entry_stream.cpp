/*
 * Finds one named entry in an archive by walking its headers, then hands out that entry's decoded
 * bytes piece by piece. Open leaves the libarchive reader standing at the entry's data, and Read
 * continues from there, adding what it decodes to a running total. Both pull input through the
 * same block source, which records a stop or a passed limit, so both ask it for the cause before
 * they use libarchive's error text.
 */
#include "luapolicy/archive_entry_stream.h"

#include <archive_entry.h>

#include <algorithm>
#include <chrono>

namespace luapolicy {
namespace {

constexpr uint64_t kRatioFloor = uint64_t{1} << 20;

InputBlocks::Clock::time_point DeadlineOf(const ArchiveLimits& limits) {
  return InputBlocks::Clock::now() + std::chrono::duration_cast<InputBlocks::Clock::duration>(
                                         std::chrono::duration<double>(limits.seconds));
}

}  // namespace

EntryStream::EntryStream(Input* input, const ArchiveLimits& limits, std::function<bool()> stopped)
    : limits_(limits), blocks_(input, limits_, DeadlineOf(limits), std::move(stopped)) {}

std::unique_ptr<EntryStream> EntryStream::Open(Input* input, const std::string& name,
                                               const ArchiveLimits& limits,
                                               std::function<bool()> stopped, Failure* failure,
                                               std::string* message) {
  std::unique_ptr<EntryStream> s(new EntryStream(input, limits, std::move(stopped)));
  auto fail = [&](Failure f, std::string text) {
    // A stop or an input limit reaches libarchive as an ordinary read error, so the cause that
    // blocks_ recorded replaces whatever the caller passed.
    if (s->blocks_.stopped()) {
      f = Failure::kStopped;
      text = "stopped";
    } else if (!s->blocks_.limit().empty()) {
      f = Failure::kLimit;
      text = s->blocks_.limit();
    }
    *failure = f;
    *message = std::move(text);
    return nullptr;
  };
  std::string error;
  // The reader pulls from blocks_ by address. As the later member, a_ is destroyed first, while
  // blocks_ still exists.
  s->a_ = OpenReader(&s->blocks_, &error);
  if (s->a_ == nullptr) return fail(Failure::kFailed, error);
  for (uint64_t seen = 1;; ++seen) {
    // With entries = 10, ten headers are read and the eleventh pass fails before reading another.
    if (seen > s->limits_.entries)
      return fail(Failure::kLimit, LimitMessage("entries", s->limits_));
    if (seen % 256 == 0 && !s->blocks_.Check()) return fail(Failure::kFailed, "stopped");
    archive_entry* e = nullptr;
    const int r = archive_read_next_header(s->a_.get(), &e);
    if (r == ARCHIVE_EOF) return fail(Failure::kFailed, "archive: no entry '" + name + "'");
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail(Failure::kFailed, ErrorText(s->a_.get()));
    const char* path = archive_entry_pathname(e);
    if (path == nullptr) path = archive_entry_pathname_utf8(e);
    // Names must match byte for byte: "./a" is not "a". The first match decides, even if a later
    // duplicate would be readable.
    if (path == nullptr || name != path) continue;
    if (archive_entry_filetype(e) != AE_IFREG || archive_entry_hardlink(e) != nullptr) {
      return fail(Failure::kFailed, "archive: '" + name + "' is not a regular file");
    }
    if (archive_entry_is_encrypted(e))
      return fail(Failure::kFailed, "archive: '" + name + "' is encrypted");
    if (archive_entry_size_is_set(e)) s->size_ = archive_entry_size(e);
    if (s->size_ > 0 && static_cast<uint64_t>(s->size_) > s->limits_.bytes) {
      return fail(Failure::kLimit, LimitMessage("bytes", s->limits_));
    }
    break;
  }
  // The content may take as long as its reader needs.
  s->blocks_.set_deadline(InputBlocks::Clock::time_point::max());
  *failure = Failure::kNone;
  return s;
}

util::Result<size_t> EntryStream::Read(uint8_t* data, size_t size) {
  // A count of 0 is taken as the end for good, so size must be above 0.
  if (ended_) return size_t{0};
  const la_ssize_t n = archive_read_data(a_.get(), data, size);
  if (n < 0) {
    if (blocks_.stopped()) return util::Result<size_t>::Error("stopped");
    if (!blocks_.limit().empty()) return util::Result<size_t>::Error(blocks_.limit());
    return util::Result<size_t>::Error(ErrorText(a_.get()));
  }
  if (n == 0) ended_ = true;
  out_ += static_cast<uint64_t>(n);
  if (out_ > limits_.bytes) return util::Result<size_t>::Error(LimitMessage("bytes", limits_));
  const double base = static_cast<double>(blocks_.RatioBase());
  // With ratio 100 and a base of 20,000, a total of 2,000,000 passes and 2,000,001 fails.
  if (out_ > kRatioFloor && static_cast<double>(out_) > limits_.ratio * base) {
    return util::Result<size_t>::Error(LimitMessage("ratio", limits_));
  }
  return static_cast<size_t>(n);
}

}  // namespace luapolicy
