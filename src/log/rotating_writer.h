// RotatingWriter: a log file that is moved aside to a time-stamped backup when
// the next write would make it larger than a size limit.
//
// Backups live beside the log file and are named <stem>-<time><ext>, for
// example app-2021-03-04T10-20-30.123.log for app.log, with the time of the
// rotation in UTC or local time, optionally followed by ".gz". After the file is
// opened and after each rotation a clean-up runs on the writer's own background
// thread (one run at a time, never holding the write lock): it keeps the newest
// `max_backups` backups (a backup and its .gz twin count once), removes those
// whose name time is more than `max_age_days` days old and gzips the rest when
// `compress` is set. Clean-up errors are ignored.
//
// Thread-safety: Write and Rotate may be called from any thread; they are
// serialised by the writer's lock. The destructor joins the clean-up thread
// (a run in progress finishes; a pending one is dropped and happens at the next
// open of the file).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "util/mutex.h"
#include "util/status.h"

namespace logging {

struct RotatingWriterOptions {
  std::string filename;
  int64_t max_size_bytes = 0;  // 0 or less: 100 MiB
  int64_t max_backups = 0;     // 0 or less: keep every backup
  int64_t max_age_days = 0;    // 0 or less: no age limit
  bool compress = false;
  bool local_time = false;  // backup names in local time instead of UTC
};

class RotatingWriter {
 public:
  static constexpr int64_t kDefaultMaxSize = 100 * 1024 * 1024;

  explicit RotatingWriter(RotatingWriterOptions options);
  ~RotatingWriter();
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Writes `data` to the log file in one write, opening the file first when
  // it is not open (an existing file is appended to when the write fits below
  // the limit, otherwise rotated; a missing one is created with 0644, its
  // directory with 0744) and rotating first when the write would take the file
  // past the limit. Data larger than the limit is refused with "write length
  // %d exceeds maximum file size %d". On error nothing is written and the next
  // call tries again.
  util::Status Write(std::string_view data) EXCLUDES(mu_);

  // Closes the log file, moves it to a backup and starts a new one with the
  // permission bits and owner of the old one.
  util::Status Rotate() EXCLUDES(mu_);

  // Closes the log file without moving it: the next Write opens the file at
  // the path again (appending, or creating it when another program, such as
  // logrotate, has moved it away).
  void Reopen() EXCLUDES(mu_);

  // Blocks until no clean-up (removal of old backups, compression) is pending
  // or running.
  void WaitForCleanup() EXCLUDES(cleanup_mu_);

  // As WaitForCleanup, but gives up at `deadline`. Returns whether the
  // clean-up finished.
  bool WaitForCleanupUntil(std::chrono::steady_clock::time_point deadline) EXCLUDES(cleanup_mu_);

  int64_t max_size() const { return max_size_; }

  // The backup path for `filename` rotated at `t`.
  static std::string BackupName(std::string_view filename, std::chrono::system_clock::time_point t,
                                bool local_time);

 private:
  util::Status OpenExistingOrNew(size_t write_len) REQUIRES(mu_);
  util::Status OpenNew() REQUIRES(mu_);
  util::Status RotateLocked() REQUIRES(mu_);
  void CloseLocked() REQUIRES(mu_);
  std::string FreeBackupName() REQUIRES(mu_);
  void RequestCleanup() EXCLUDES(cleanup_mu_);
  void CleanupLoop() EXCLUDES(cleanup_mu_);
  void RunCleanup() const;

  // Constant after construction.
  const RotatingWriterOptions options_;
  const int64_t max_size_;

  util::Mutex mu_;
  int fd_ GUARDED_BY(mu_) = -1;
  int64_t size_ GUARDED_BY(mu_) = 0;
  // Time stamp of the last backup name given out.
  std::chrono::system_clock::time_point last_backup_time_ GUARDED_BY(mu_){};

  util::Mutex cleanup_mu_;
  util::CondVar cleanup_cv_;  // wakes the clean-up thread
  util::CondVar idle_cv_;     // signals WaitForCleanup
  bool cleanup_requested_ GUARDED_BY(cleanup_mu_) = false;
  bool cleanup_running_ GUARDED_BY(cleanup_mu_) = false;
  bool stop_ GUARDED_BY(cleanup_mu_) = false;
  std::thread cleanup_thread_ GUARDED_BY(cleanup_mu_);  // started on the first request
};

}  // namespace logging
