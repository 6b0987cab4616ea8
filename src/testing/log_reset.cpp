#include "testing/log_reset.h"

#include "log/logger_state.h"

namespace testsupport {

void ResetLogging() {
  logging::Install(logging::InitialSink(), logging::Level::kInfo);
  logging::LoggerState& logger = logging::TheLogger();
  (void)logger.losses.Written();  // a test's lost lines are not the next test's
  util::MutexLock lock(&logger.mu);
  logger.retired.clear();
}

}  // namespace testsupport
