/*
 * Reopens the log before it calls the reload hook, so that after a successful reopening the
 * reload's own lines land in the new file.
 */
#include "service/hangup.h"

#include <utility>

#include "log/log.h"

namespace service {

void HangupActions::Run() {
  if (util::Status reopened = logging::ReopenLogFile(); !reopened.ok()) {
    logging::Error("Cannot reopen the log file; logging goes on into the old one",
                   {{"error", reopened.message()}});
  } else {
    logging::Info("Hangup: log file reopened");
  }
  // A failed reopening does not keep the hook from running.
  util::MutexLock lock(&mu_);
  if (reload_) reload_();
}

void HangupActions::SetScriptReload(std::function<void()> reload) {
  util::MutexLock lock(&mu_);
  reload_ = std::move(reload);
}

}  // namespace service
