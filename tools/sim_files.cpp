/*
 * Builds the NewFile records that the simulator serves, either invented from sequence numbers or
 * read from a directory tree, and can also write real files to disk. GenerateFiles and
 * ScanDirectory share BaseRecord for the common fields and EndDateOf for spreading end dates over
 * the batch. WriteFiles returns no records; a later ScanDirectory over the same directory can
 * supply them.
 */
#include "sim_files.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "fmt/format.h"

namespace sim {
namespace fs = std::filesystem;
namespace {

// Spreads end dates evenly and stops one step short of the full spread: with count 4 and spread_s
// 100 the offsets are 0, 25, 50 and 75. The product is taken in long double because i * spread_s
// could overflow int64_t.
int64_t EndDateOf(int64_t i, int64_t count, int64_t end_date, int64_t spread_s) {
  if (count <= 0 || spread_s == 0) return end_date;
  return end_date + static_cast<int64_t>(static_cast<long double>(i) * spread_s / count);
}

// A seq of 0 means the record has no number yet, and FileId stays empty. The three byte counts are
// equal, so the file looks completely transferred.
api::FileTransferStatistic BaseRecord(int64_t seq, int64_t size) {
  api::FileTransferStatistic r;
  if (seq > 0) r.FileId = fmt::format("file-{:06d}", seq);
  r.LocalId = seq;
  r.NewFile = true;
  r.Size = size;
  r.BytesWritten = size;
  r.BytesContiguous = size;
  r.Elapsed = 1000 + seq % 1000;
  r.Status = kToBeValidated;
  return r;
}

}  // namespace

// The mask keeps the last group at 12 hex digits, so the text keeps its UUID shape; numbers from 0
// to 2^48 - 1 give distinct texts.
std::string SessionUuid(int64_t n) {
  return fmt::format("5e551000-0000-4000-8000-{:012x}",
                     static_cast<uint64_t>(n) & 0xffffffffffffULL);
}

std::vector<NewFile> GenerateFiles(int64_t count, int64_t first_seq, int64_t end_date,
                                   int64_t spread_s, const GenOptions& options) {
  std::vector<NewFile> files;
  files.reserve(static_cast<size_t>(std::max<int64_t>(count, 0)));
  // At least 1, because it is used as a divisor below.
  int64_t per_session = std::max<int64_t>(options.files_per_session, 1);
  for (int64_t i = 0; i < count; ++i) {
    int64_t seq = first_seq + i;
    NewFile f;
    f.record = BaseRecord(seq, options.file_size);
    // Depends on seq, not on i, so a later batch continues a partly filled session. With 10 files
    // per session, seq 1 to 10 give session 1 and seq 11 gives session 2.
    f.record.SessionUuid = SessionUuid((seq - 1) / per_session + 1);
    f.record.Path =
        fmt::format("{}/{}/{}.dat", options.path_prefix, f.record.SessionUuid, f.record.FileId);
    f.end_date = EndDateOf(i, count, end_date, spread_s);
    files.push_back(std::move(f));
  }
  return files;
}

util::Result<std::vector<NewFile>> ScanDirectory(const std::string& dir, int64_t end_date,
                                                 int64_t spread_s) {
  using R = util::Result<std::vector<NewFile>>;
  std::error_code ec;
  fs::path root = fs::absolute(dir, ec);
  if (ec) return R::Error(fmt::format("{}: {}", dir, ec.message()));
  std::vector<std::pair<fs::path, int64_t>> found;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  if (ec) return R::Error(fmt::format("{}: {}", dir, ec.message()));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return R::Error(fmt::format("{}: {}", dir, ec.message()));
    // Follows symbolic links, so a link to a regular file is listed too. An entry whose type can't
    // be read is skipped.
    if (!it->is_regular_file(ec)) continue;
    auto size = it->file_size(ec);
    if (ec) return R::Error(fmt::format("{}: {}", it->path().string(), ec.message()));
    found.emplace_back(it->path().lexically_normal(), static_cast<int64_t>(size));
  }
  // A failed increment can turn the iterator into the end iterator, which leaves the loop before
  // the check inside it runs; the error is caught here.
  if (ec) return R::Error(fmt::format("{}: {}", dir, ec.message()));
  // Directory iteration has no specified order. Sorting gives an unchanged tree the same session
  // numbers and date offsets on each scan.
  std::sort(found.begin(), found.end());

  std::vector<NewFile> files;
  files.reserve(found.size());
  fs::path session_dir;
  int64_t session = 0;
  int64_t count = static_cast<int64_t>(found.size());
  for (int64_t i = 0; i < count; ++i) {
    const auto& [path, size] = found[i];
    if (i == 0 || path.parent_path() != session_dir) {
      session_dir = path.parent_path();
      ++session;
    }
    NewFile f;
    f.record = BaseRecord(0, size);
    f.record.SessionUuid = SessionUuid(session);
    f.record.Path = path.string();
    f.end_date = EndDateOf(i, count, end_date, spread_s);
    files.push_back(std::move(f));
  }
  return files;
}

util::Status WriteFiles(const std::string& dir, int64_t count, int64_t first_seq,
                        const GenOptions& options) {
  int64_t per_session = std::max<int64_t>(options.files_per_session, 1);
  // Files are written in pieces of at most 64 KiB, so memory use doesn't grow with file size:
  // 150000 bytes go out as 65536, 65536 and 18928.
  std::string block(static_cast<size_t>(std::min<int64_t>(options.file_size, 1 << 16)), '\0');
  for (int64_t i = 0; i < count; ++i) {
    int64_t seq = first_seq + i;
    fs::path sub = fs::path(dir) / fmt::format("sim-session-{:04d}", (seq - 1) / per_session + 1);
    std::error_code ec;
    fs::create_directories(sub, ec);
    if (ec) return util::Status::Error(fmt::format("{}: {}", sub.string(), ec.message()));
    fs::path file = sub / fmt::format("sim-{:06d}.dat", seq);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return util::Status::Error(fmt::format("{}: cannot create", file.string()));
    // xorshift64 seeded by the sequence number: every file has its own bytes.
    uint64_t x = 0x9e3779b97f4a7c15ULL ^ static_cast<uint64_t>(seq);
    for (int64_t left = options.file_size; left > 0;) {
      size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(block.size())));
      for (size_t k = 0; k < n; ++k) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        block[k] = static_cast<char>(x & 0xff);
      }
      out.write(block.data(), static_cast<std::streamsize>(n));
      left -= static_cast<int64_t>(n);
    }
    // Closing flushes the buffered bytes, so a full disk may show up only now; the stream must be
    // tested after this call.
    out.close();
    if (!out) return util::Status::Error(fmt::format("{}: write failed", file.string()));
  }
  return util::Status::Ok();
}

}  // namespace sim
