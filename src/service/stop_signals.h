// StopSignalWatcher: makes SIGINT and SIGTERM a stop request of the daemon
// instead of the end of the process, and SIGHUP a hang-up: the log file is
// reopened and the validation script reloaded (service/hangup.h).
//
// While the watcher lives, a thread of its own waits for these signals. Each
// SIGHUP runs the hang-up actions on that thread, one at a time. The first
// SIGINT or SIGTERM logs its name and "Sending shutdown signal..." at debug
// level and raises the exit signal; after it, every one of the three signals
// does nothing, also after the watcher is gone: none ends the process. The
// signals reach us through a handler that writes to a pipe, so a thread that
// does not block them (one started before the watcher, such as the log
// writer's clean-up thread) takes them as well as the watcher does.
//
// Thread-safety: make and destroy on one thread. The constructor blocks the
// signals in the calling thread, so every thread that it starts afterwards
// (the pipeline's) leaves them to the watcher.
#pragma once

#include <thread>

#include "pipeline/sync.h"
#include "service/hangup.h"

namespace service {

class StopSignalWatcher {
 public:
  // `hangups` (may be null: SIGHUP is then ignored) must outlive the watcher.
  StopSignalWatcher(pipeline::Event* exit_signal, HangupActions* hangups);
  // Ends the watcher thread if no signal came.
  ~StopSignalWatcher();
  StopSignalWatcher(const StopSignalWatcher&) = delete;
  StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::thread thread_;
};

}  // namespace service
