/*
 * Connects libarchive's C callbacks to a block source and implements that source over an Input.
 * Opening a reader enables the accepted formats, installs the callbacks and lets libarchive probe
 * the first bytes. From then on libarchive pulls blocks through Next, and moves with Seek and Skip
 * when the input can seek. The source checks its bounds as blocks are pulled; when one is passed
 * it records which and reports an error, so the caller can tell a limit or a stop from a damaged
 * archive.
 */
#include "luapolicy/archive_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>

namespace luapolicy {
namespace {

la_ssize_t ReadCallback(archive* a, void* data, const void** block) {
  return static_cast<BlockSource*>(data)->Next(a, block);
}

// Maps the source's -1 to ARCHIVE_FATAL, the failure value that libarchive expects from a seek
// callback.
la_int64_t SeekCallback(archive*, void* data, la_int64_t offset, int whence) {
  auto* source = static_cast<BlockSource*>(data);
  const int64_t at = source->Seek(offset, whence);
  return at < 0 ? ARCHIVE_FATAL : at;
}

// A seek past the end succeeds; skipping through it must not, or an archive
// cut short inside an entry's data would end as if it were whole.
la_int64_t SkipCallback(archive*, void* data, la_int64_t request) {
  return static_cast<BlockSource*>(data)->Skip(request);
}

constexpr size_t kBlock = 64 * 1024;
// With full blocks of 64 KiB, the clock and the stop are looked at once per MiB read.
constexpr int kBlocksPerCheck = 16;

}  // namespace

std::string ErrorText(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr && *text != '\0' ? text : "archive read failed";
}

ArchivePtr OpenReader(BlockSource* source, std::string* error) {
  ArchivePtr a(archive_read_new());
  if (a == nullptr) throw std::bad_alloc();
  archive* r = a.get();
  // Built-in decompressors only: archive_read_support_filter_all would also
  // take formats that it decodes by running an external program.
  archive_read_support_filter_gzip(r);
  archive_read_support_filter_bzip2(r);
  archive_read_support_filter_xz(r);
  archive_read_support_filter_lzma(r);
  archive_read_support_filter_zstd(r);
  archive_read_support_filter_lz4(r);
  archive_read_support_filter_compress(r);
  archive_read_support_format_zip(r);
  archive_read_support_format_tar(r);
  archive_read_support_format_7zip(r);
  archive_read_support_format_rar(r);
  archive_read_support_format_rar5(r);
  archive_read_support_format_cpio(r);
  archive_read_support_format_ar(r);
  archive_read_support_format_iso9660(r);
  archive_read_support_format_cab(r);
  archive_read_support_format_lha(r);
  archive_read_support_format_xar(r);
  archive_read_set_read_callback(r, ReadCallback);
  // Without these callbacks libarchive skips by reading on, and formats that need to seek cannot
  // be read from the source.
  if (source->CanSeek()) {
    archive_read_set_seek_callback(r, SeekCallback);
    archive_read_set_skip_callback(r, SkipCallback);
  }
  archive_read_set_callback_data(r, source);
  // The callbacks must be in place by now, since opening already reads from the source to
  // recognise filters.
  if (archive_read_open1(r) != ARCHIVE_OK) {
    *error = ErrorText(r);
    // The error text was copied above, before the return frees the reader that owns it.
    return nullptr;
  }
  return a;
}

// Measures a seekable input from its current position and puts it back there. Standing at 100 in a
// file of 1100 bytes gives base_ 100 and size_ 1000. If the position cannot be learned or
// restored, the size stays 0, which means unknown. `limits` is kept by reference and must outlive
// this object.
InputBlocks::InputBlocks(Input* input, const ArchiveLimits& limits, Clock::time_point deadline,
                         std::function<bool()> stopped)
    : input_(input),
      limits_(limits),
      deadline_(deadline),
      stopped_(std::move(stopped)),
      buffer_(kBlock) {
  if (input_->CanSeek()) {
    const int64_t here = input_->Seek(0, SEEK_CUR);
    const int64_t end = input_->Seek(0, SEEK_END);
    if (here >= 0 && end >= here) size_ = static_cast<uint64_t>(end - here);
    if (here < 0 || input_->Seek(here, SEEK_SET) < 0) size_ = 0;
    base_ = here > 0 ? here : 0;
  }
}

bool InputBlocks::Check() {
  if (stopped_ && stopped_()) {
    stop_seen_ = true;
    return false;
  }
  if (Clock::now() >= deadline_) {
    if (limit_.empty()) limit_ = LimitMessage("seconds", limits_);
    return false;
  }
  return true;
}

la_ssize_t InputBlocks::Next(archive* a, const void** block) {
  if (++blocks_ % kBlocksPerCheck == 0 && !Check()) {
    archive_set_error(a, EINTR, "%s", stop_seen_ ? "stopped" : limit_.c_str());
    return -1;
  }
  // Compared before a read, so a limit of 0 refuses the first block, while a limit of 4096 lets
  // one block of up to 64 KiB through and refuses the next.
  if (read_ >= limits_.read) {
    limit_ = LimitMessage("read", limits_);
    archive_set_error(a, EFBIG, "%s", limit_.c_str());
    return -1;
  }
  util::Result<size_t> got = input_->Read(buffer_.data(), buffer_.size());
  if (!got.ok()) {
    archive_set_error(a, EIO, "%s", got.status().message().c_str());
    return -1;
  }
  read_ += got.value();
  *block = buffer_.data();
  return static_cast<la_ssize_t>(got.value());
}

int64_t InputBlocks::Seek(int64_t offset, int whence) {
  // Offsets are the archive's own: from where the input stood at the start.
  const int64_t at = input_->Seek(whence == SEEK_SET ? offset + base_ : offset, whence);
  // With base_ 100, a SEEK_SET to 10 goes to 110 in the input and returns 10. A failed seek and a
  // position before the base both give -1.
  return at < base_ ? -1 : at - base_;
}

}  // namespace luapolicy

namespace luapolicy {

// With base_ 100, size_ 1000 and the input at 1000, a request for 500 is cut to 100, the bytes
// left. With an unknown size the end equals the base and the result is 0, so libarchive reads
// through the data and notices where it ends.
int64_t InputBlocks::Skip(int64_t request) {
  const int64_t here = input_->Seek(0, SEEK_CUR);
  if (here < 0 || request <= 0) return 0;
  const int64_t end = base_ + static_cast<int64_t>(size_);
  const int64_t step = std::min(request, end > here ? end - here : 0);
  if (step <= 0 || input_->Seek(here + step, SEEK_SET) < 0) return 0;
  return step;
}

}  // namespace luapolicy
