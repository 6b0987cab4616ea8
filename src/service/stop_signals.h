// StopSignalWatcher: makes SIGINT, SIGTERM and SIGHUP a stop request of the
// daemon instead of the end of the process.
//
// While the watcher lives, a thread of its own waits for the first of these
// signals, logs its name and "Sending shutdown signal..." at debug level and
// raises the exit signal. Later signals do nothing; they never end the
// process, also after the watcher is gone. The signals reach us through a
// handler that writes to a pipe, so a thread that does not block them (one
// started before the watcher, such as the log writer's clean-up thread) takes
// them as well as the watcher does.
//
// Thread-safety: make and destroy on one thread. The constructor blocks the
// signals in the calling thread, so every thread that it starts afterwards
// (the pipeline's) leaves them to the watcher.
#pragma once

#include <thread>

#include "pipeline/sync.h"

namespace service {

class StopSignalWatcher {
 public:
  explicit StopSignalWatcher(pipeline::Event* exit_signal);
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
