// HangupActions: what SIGHUP does to a running daemon, as clamd and nginx do
// it: the log file is opened again (so that logrotate can move it aside and
// send SIGHUP, without copytruncate), then the validation script is reloaded
// by the hook that ValidatorMain sets while its workers run
// (service/script_reload.h). The signal watcher (service/stop_signals.h)
// calls Run on its own thread, one hang-up at a time.
//
// Thread-safety: Run and SetScriptReload may be called from any thread. Run
// holds the lock while it calls the hook, so once SetScriptReload(nullptr)
// has returned no reload is running or will start.
#pragma once

#include <functional>

#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace service {

class HangupActions {
 public:
  // Reopens the log file and logs "Hangup: log file reopened" into the new
  // one (a failure is logged into the old one, which stays in use), then
  // calls the reload hook when one is set.
  void Run() EXCLUDES(mu_);

  // Sets the reload hook; an empty function removes it.
  void SetScriptReload(std::function<void()> reload) EXCLUDES(mu_);

 private:
  util::Mutex mu_;
  std::function<void()> reload_ GUARDED_BY(mu_);
};

}  // namespace service
