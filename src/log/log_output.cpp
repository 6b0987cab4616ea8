/*
 * Builds the destinations for finished log lines: standard streams and append-only files share one
 * descriptor-based output, and the rotating one forwards to RotatingWriter. The kind of descriptor
 * is settled once, at construction, and decides whether a write takes the lock. Failures to open
 * or write a descriptor come back as an error that names the path. Separately, a descriptor is
 * compared with JOURNAL_STREAM to tell whether it is the journal's own stream.
 */
#include "log/log_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "util/file_io.h"
#include "util/mutex.h"
#include "util/system_error.h"

namespace logging {
namespace {

class FdOutput final : public Output {
 public:
  FdOutput(int fd, bool owned, std::string name)
      : fd_(fd), owned_(owned), name_(std::move(name)), serialise_(!IsRegularFile(fd)) {}
  ~FdOutput() override {
    if (owned_) ::close(fd_);
  }
  FdOutput(const FdOutput&) = delete;
  FdOutput& operator=(const FdOutput&) = delete;

  util::Status Write(std::string_view line) override {
    int err;
    if (serialise_) {
      util::MutexLock lock(&write_mu_);
      err = util::WriteAll(fd_, line);
    } else {
      err = util::WriteAll(fd_, line);
    }
    if (err != 0) return util::Status::Error(util::PathError("write", name_, err));
    return util::Status::Ok();
  }

  // Only standard streams are built unowned here, so owned_ also tells whether fd_ is one of them.
  int standard_fd() const override { return owned_ ? -1 : fd_; }

  // An owned descriptor is a log file at `name_`: the file now at the path is
  // put in its place with dup2, so writers on other threads never see a
  // closed descriptor; on failure the old file stays.
  util::Status Reopen() override {
    if (!owned_) return util::Status::Ok();
    int fd = ::open(name_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
    if (fd < 0) return util::Status::Error(util::PathError("open", name_, errno));
    // dup3 swaps the file under the same descriptor number, which is why fd_ can be const; unlike
    // dup2 it can set close-on-exec on the result. errno is saved before close can change it.
    const int err = ::dup3(fd, fd_, O_CLOEXEC) < 0 ? errno : 0;
    ::close(fd);
    if (err != 0) return util::Status::Error(util::PathError("reopen", name_, err));
    return util::Status::Ok();
  }

 private:
  static bool IsRegularFile(int fd) {
    struct stat st;
    // A failed fstat counts as not regular, so writes then take the lock.
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  }

  // Constant after construction.
  const int fd_;
  const bool owned_;
  const std::string name_;
  const bool serialise_;  // not a regular file: one write(2) at a time

  util::Mutex write_mu_;  // held for the write(2) of one line
};

class RotatingFileOutput final : public Output {
 public:
  explicit RotatingFileOutput(RotatingWriterOptions options) : writer_(std::move(options)) {}
  util::Status Write(std::string_view line) override { return writer_.Write(line); }
  void Finish(std::chrono::steady_clock::time_point deadline) override {
    (void)writer_.WaitForCleanupUntil(deadline);
  }
  util::Status Reopen() override {
    writer_.Reopen();
    return util::Status::Ok();
  }

 private:
  RotatingWriter writer_;
};

// A whole unsigned decimal number.
bool ParseDecimal(std::string_view text, uint64_t* out) {
  // from_chars takes no blank or sign here and reports overflow; the end check turns away a tail,
  // as in "2x".
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

std::unique_ptr<Output> StandardOutput(int fd) {
  return std::make_unique<FdOutput>(fd, false, fd == STDOUT_FILENO ? "/dev/stdout" : "/dev/stderr");
}

util::Result<std::unique_ptr<Output>> FileOutput(const std::string& path) {
  using R = util::Result<std::unique_ptr<Output>>;
  // The process umask still applies to the 0660: with 027 a new file gets 0640.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
  if (fd < 0) return R::Error(util::PathError("open", path, errno));
  return R(std::make_unique<FdOutput>(fd, true, path));
}

std::unique_ptr<Output> RotatingOutput(RotatingWriterOptions options) {
  return std::make_unique<RotatingFileOutput>(std::move(options));
}

bool IsJournalStream(int fd) {
  const char* env = std::getenv("JOURNAL_STREAM");
  if (env == nullptr) return false;
  const std::string_view value(env);
  // The split is at the first colon; "1:2:3" leaves "2:3" for the inode, which ParseDecimal
  // refuses.
  const size_t colon = value.find(':');
  if (colon == std::string_view::npos) return false;
  uint64_t dev = 0, ino = 0;
  if (!ParseDecimal(value.substr(0, colon), &dev) || !ParseDecimal(value.substr(colon + 1), &ino)) {
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  // Both numbers must match, since an inode number is unique only within its device.
  return dev == static_cast<uint64_t>(st.st_dev) && ino == static_cast<uint64_t>(st.st_ino);
}

}  // namespace logging
