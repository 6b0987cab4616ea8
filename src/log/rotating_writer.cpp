// The size-rotating log file writer and its background clean-up.
#include "log/rotating_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <vector>

#include "util/file_io.h"
#include "util/system_error.h"

namespace logging {
namespace {

using Clock = std::chrono::system_clock;

constexpr std::string_view kGzSuffix = ".gz";
// BackupName's stamp is 19 characters of date and time plus a dot and three digits; ParseStamp and
// RunCleanup rely on exactly this length.
constexpr size_t kStampLength = 23;  // 2006-01-02T15-04-05.000

// Directory part of a path: "." when it has none.
std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The extension of a base name with its dot ("" when there is none).
std::string_view Extension(std::string_view base) {
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  // A bare file name keeps giving bare backup names: "app.log" does not turn into "./app-...". The
  // root already ends in a slash, so no second one is added.
  if (dir == ".") return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out.push_back('/');
  out += name;
  return out;
}

bool Exists(const std::string& path) {
  // lstat, not stat, so a dangling symbolic link also counts as a taken name.
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Creates `dir` and its missing parents with `mode` (less the creation mask).
bool MakeDirs(const std::string& dir, mode_t mode, int* err) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    *err = ENOTDIR;
    return false;
  }
  std::string parent = DirName(dir);
  // Parents come first, by a recursion that ends at a directory that exists, at "/" (its own
  // parent) or at ".".
  if (parent != dir && parent != "." && !MakeDirs(parent, mode, err)) return false;
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    *err = errno;
    return false;
  }
  return true;
}

// Parses "2006-01-02T15-04-05.000" into a time, read in local time or UTC.
bool ParseStamp(std::string_view s, bool local_time, Clock::time_point* out) {
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  if (s.size() != kStampLength) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    // Every character is checked before num runs, which would otherwise turn letters into nonsense
    // numbers: 'd' wants a digit, anything else that very character.
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return false;
  }
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60) {
    return false;
  }
  // -1 lets mktime work out whether daylight saving time applied on that date; the zero from tm{}
  // would claim it did not and could shift the result by an hour.
  tm.tm_isdst = -1;
  std::time_t secs = local_time ? std::mktime(&tm) : ::timegm(&tm);
  *out = Clock::from_time_t(secs) + std::chrono::milliseconds(num(20, 3));
  return true;
}

// Compresses `src` into `dst` with gzip, then removes `src`. On failure the
// partial `dst` is removed and `src` stays.
bool GzipFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st;
  if (::fstat(in, &st) != 0) {
    ::close(in);
    return false;
  }
  // O_TRUNC lets a later run start over on a partial file left by an interrupted one. The mode is
  // narrow only until the source's mode and owner are copied, before any data is written.
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    ::close(in);
    return false;
  }
  (void)::fchmod(out, st.st_mode & 07777);
  (void)!::fchown(out, st.st_uid, st.st_gid);
  gzFile gz = ::gzdopen(out, "wb");
  if (gz == nullptr) {
    ::close(out);
    ::close(in);
    ::unlink(dst.c_str());
    return false;
  }
  bool ok = true;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (::gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      ok = false;
      break;
    }
  }
  // gzclose writes what zlib still buffers, so a full disk may show only here, and it closes `out`
  // as well. The source must not be removed before this succeeds.
  if (::gzclose(gz) != Z_OK) ok = false;
  ::close(in);
  if (!ok) {
    ::unlink(dst.c_str());
    return false;
  }
  return ::unlink(src.c_str()) == 0;
}

}  // namespace

// max_size_ is computed from options_, not from the moved-from parameter; this works because
// options_ is declared first.
RotatingWriter::RotatingWriter(RotatingWriterOptions options)
    : options_(std::move(options)),
      max_size_(options_.max_size_bytes > 0 ? options_.max_size_bytes : kDefaultMaxSize) {}

RotatingWriter::~RotatingWriter() {
  {
    util::MutexLock lock(&mu_);
    CloseLocked();
  }
  {
    util::MutexLock lock(&cleanup_mu_);
    stop_ = true;
  }
  cleanup_cv_.NotifyAll();
  // Joined without cleanup_mu_, which the thread needs to see stop_ and leave. No new thread can
  // start, as RequestCleanup returns once stop_ is set.
  if (cleanup_thread_.joinable()) cleanup_thread_.join();
}

util::Status RotatingWriter::Write(std::string_view data) {
  util::MutexLock lock(&mu_);
  const int64_t len = static_cast<int64_t>(data.size());
  if (len > max_size_) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "write length %lld exceeds maximum file size %lld",
                  static_cast<long long>(len), static_cast<long long>(max_size_));
    return util::Status::Error(buf);
  }
  if (fd_ < 0) {
    util::Status st = OpenExistingOrNew(data.size());
    if (!st.ok()) return st;
  }
  // A file may fill up to exactly the limit: with a limit of 100 and 90 written, 10 more bytes go
  // in and 11 rotate. After a rotation size_ is 0, so the data fits.
  if (size_ + len > max_size_) {
    util::Status st = RotateLocked();
    if (!st.ok()) return st;
  }
  size_t written = 0;
  const int err = util::WriteAll(fd_, data, &written);
  // Counted before the error check, so that bytes written ahead of a failure still bring the
  // rotation nearer.
  size_ += static_cast<int64_t>(written);
  if (err != 0) return util::Status::Error(util::PathError("write", options_.filename, err));
  return util::Status::Ok();
}

util::Status RotatingWriter::Rotate() {
  util::MutexLock lock(&mu_);
  return RotateLocked();
}

void RotatingWriter::Reopen() {
  util::MutexLock lock(&mu_);
  CloseLocked();
}

util::Status RotatingWriter::OpenExistingOrNew(size_t write_len) {
  // mu_ is held here and cleanup_mu_ is taken inside it; the clean-up thread takes only
  // cleanup_mu_, so the two cannot deadlock.
  RequestCleanup();
  struct stat st;
  if (::stat(options_.filename.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return util::Status::Error("error getting log file info: " + options_.filename + ": " +
                               util::ErrnoText(errno));
  }
  // Stricter than the test in Write: a file that would reach exactly the limit is rotated on
  // opening. An existing file of 95 bytes with a limit of 100 is rotated by a write of 5.
  if (st.st_size + static_cast<int64_t>(write_len) >= max_size_) return RotateLocked();
  int fd = ::open(options_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    return util::Status::Error(util::PathError("open", options_.filename, errno));
  }
  fd_ = fd;
  size_ = st.st_size;
  return util::Status::Ok();
}

util::Status RotatingWriter::OpenNew() {
  int err = 0;
  if (!MakeDirs(DirName(options_.filename), 0744, &err)) {
    return util::Status::Error("can't make directories for new logfile: " + util::ErrnoText(err));
  }
  mode_t mode = 0644;
  bool existed = false;
  struct stat st;
  if (::stat(options_.filename.c_str(), &st) == 0) {
    existed = true;
    mode = st.st_mode & 07777;
    // The old file is renamed before the new one is opened, since O_TRUNC below would otherwise
    // empty it. Its mode and owner were read beforehand for the new file.
    std::string backup = FreeBackupName();
    if (::rename(options_.filename.c_str(), backup.c_str()) != 0) {
      return util::Status::Error("can't rename log file: " + options_.filename + ": " +
                                 util::ErrnoText(errno));
    }
  }
  int fd = ::open(options_.filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    return util::Status::Error("can't open new logfile: " + options_.filename + ": " +
                               util::ErrnoText(errno));
  }
  if (existed) {
    (void)::fchmod(fd, mode);
    (void)!::fchown(fd, st.st_uid, st.st_gid);
  }
  fd_ = fd;
  size_ = 0;
  return util::Status::Ok();
}

// If OpenNew fails the file stays closed, and the next Write goes through OpenExistingOrNew again.
util::Status RotatingWriter::RotateLocked() {
  CloseLocked();
  util::Status st = OpenNew();
  if (!st.ok()) return st;
  RequestCleanup();
  return util::Status::Ok();
}

void RotatingWriter::CloseLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

std::string RotatingWriter::BackupName(std::string_view filename, Clock::time_point t,
                                       bool local_time) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  auto secs = static_cast<std::time_t>(ms / 1000);
  int millis = static_cast<int>(ms % 1000);
  // Division rounds towards zero, so times before 1970 need a borrow: -1 ms gives 0 s and -1 ms,
  // which becomes -1 s and 999 ms.
  if (millis < 0) {
    millis += 1000;
    --secs;
  }
  std::tm tm{};
  if (local_time) {
    localtime_r(&secs, &tm);
  } else {
    gmtime_r(&secs, &tm);
  }
  char stamp[64];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &tm);
  std::snprintf(stamp + n, sizeof stamp - n, ".%03d", millis);
  std::string_view base = BaseName(filename);
  std::string_view ext = Extension(base);
  std::string name(base.substr(0, base.size() - ext.size()));
  name += '-';
  name += stamp;
  name += ext;
  return JoinPath(DirName(filename), name);
}

// Two rotations within one millisecond would give the same name and the second
// rename would replace the first backup: move on by a millisecond until the
// name (and its compressed twin) is free. Names never go back in time either,
// or a name freed by the clean-up could be reused for the newest backup, which
// would then sort as the oldest and be deleted.
std::string RotatingWriter::FreeBackupName() {
  Clock::time_point t = std::max(Clock::now(), last_backup_time_ + std::chrono::milliseconds(1));
  for (;;) {
    std::string name = BackupName(options_.filename, t, options_.local_time);
    if (!Exists(name) && !Exists(name + std::string(kGzSuffix))) {
      last_backup_time_ = t;
      return name;
    }
    t += std::chrono::milliseconds(1);
  }
}

void RotatingWriter::RequestCleanup() {
  util::MutexLock lock(&cleanup_mu_);
  if (stop_) return;
  // A flag, not a queue: requests made before the thread gets to them are served by one run.
  cleanup_requested_ = true;
  if (!cleanup_thread_.joinable()) {
    cleanup_thread_ = std::thread([this] { CleanupLoop(); });
  }
  cleanup_cv_.NotifyOne();
}

void RotatingWriter::WaitForCleanup() {
  util::MutexLock lock(&cleanup_mu_);
  while (!stop_ && (cleanup_requested_ || cleanup_running_)) idle_cv_.Wait(&cleanup_mu_);
}

bool RotatingWriter::WaitForCleanupUntil(std::chrono::steady_clock::time_point deadline) {
  util::MutexLock lock(&cleanup_mu_);
  while (!stop_ && (cleanup_requested_ || cleanup_running_)) {
    if (!idle_cv_.WaitUntil(&cleanup_mu_, deadline) && std::chrono::steady_clock::now() >= deadline) {
      break;
    }
  }
  // Asked again after the loop, so a run that ended right at the deadline counts as finished.
  // Stopping counts as finished too.
  return stop_ || !(cleanup_requested_ || cleanup_running_);
}

void RotatingWriter::CleanupLoop() {
  cleanup_mu_.Lock();
  for (;;) {
    while (!stop_ && !cleanup_requested_) cleanup_cv_.Wait(&cleanup_mu_);
    if (stop_) break;
    // Cleared before the run, so a request made during it leads to another run that sees the newer
    // backup. Both flags change under one lock, so waiters find no idle moment in between.
    cleanup_requested_ = false;
    cleanup_running_ = true;
    cleanup_mu_.Unlock();  // a run takes time: requests and waiters go on meanwhile
    RunCleanup();
    cleanup_mu_.Lock();
    cleanup_running_ = false;
    idle_cv_.NotifyAll();
  }
  // A request dropped at the stop must not leave a waiter blocked.
  cleanup_requested_ = false;
  idle_cv_.NotifyAll();
  cleanup_mu_.Unlock();
}

void RotatingWriter::RunCleanup() const {
  struct Backup {
    std::string name;
    Clock::time_point time;
  };
  const std::string dir = DirName(options_.filename);
  const std::string_view base = BaseName(options_.filename);
  const std::string_view ext = Extension(base);
  const std::string prefix = std::string(base.substr(0, base.size() - ext.size())) + "-";

  std::vector<Backup> backups;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // Makes sure the substr calls below stay in range; for app.log the shortest match is 4 + 23 +
    // 4 = 31 characters.
    if (name.size() < prefix.size() + kStampLength + ext.size()) continue;
    if (name.substr(0, prefix.size()) != prefix) continue;
    std::string_view rest = name.substr(prefix.size());
    if (rest.ends_with(kGzSuffix)) rest.remove_suffix(kGzSuffix.size());
    // An exact length keeps other files out, such as app-web-<time>.log beside app.log, whose
    // stamp starts later.
    if (!rest.ends_with(ext) || rest.size() != kStampLength + ext.size()) continue;
    Clock::time_point t;
    if (!ParseStamp(rest.substr(0, kStampLength), options_.local_time, &t)) continue;
    std::string path = JoinPath(dir, name);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    backups.push_back({std::move(path), t});
  }
  ::closedir(d);
  // Newest first, as the count limit below keeps the front. A backup and its .gz twin share a time
  // and so stay side by side.
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
    return a.time != b.time ? a.time > b.time : a.name > b.name;
  });

  // Pointers into backups, which must not grow from here on.
  std::vector<const Backup*> remove;
  std::vector<const Backup*> remaining;
  if (options_.max_backups > 0) {
    std::set<std::string> preserved;
    for (const Backup& b : backups) {
      std::string key = b.name;
      if (key.ends_with(kGzSuffix)) key.resize(key.size() - kGzSuffix.size());
      // With max_backups 2 and backups A, A.gz, B and C, the set grows 1, 1, 2, 3: only C goes.
      preserved.insert(key);
      if (static_cast<int64_t>(preserved.size()) > options_.max_backups) {
        remove.push_back(&b);
      } else {
        remaining.push_back(&b);
      }
    }
  } else {
    for (const Backup& b : backups) remaining.push_back(&b);
  }
  if (options_.max_age_days > 0) {
    // Capped so that the cut-off stays representable; 100000 days is "never".
    const int64_t days = std::min<int64_t>(options_.max_age_days, 100000);
    const Clock::time_point cutoff = Clock::now() - std::chrono::hours(24 * days);
    std::vector<const Backup*> young;
    for (const Backup* b : remaining) (b->time < cutoff ? remove : young).push_back(b);
    remaining.swap(young);
  }
  for (const Backup* b : remove) ::unlink(b->name.c_str());
  if (options_.compress) {
    for (const Backup* b : remaining) {
      // A failure leaves the plain backup, which the next run finds and tries again.
      if (!b->name.ends_with(kGzSuffix)) GzipFile(b->name, b->name + std::string(kGzSuffix));
    }
  }
}

}  // namespace logging
