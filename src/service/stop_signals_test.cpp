#include "service/stop_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "service/hangup.h"
#include "testing/log_capture.h"

namespace service {
namespace {

// Polls `done` until it holds or a generous deadline passes.
bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Real signals to this process: each SIGHUP runs the hang-up actions and the
// daemon goes on; the first SIGTERM raises the exit signal; later signals of
// any of the three do nothing, also after the watcher is gone.
TEST(StopSignalWatcherTest, HangupsReloadAndOnlyAStopSignalRaisesTheExit) {
  testsupport::LogCapture log;
  pipeline::Event exit_signal;
  HangupActions hangups;
  std::atomic<int> reloads{0};
  hangups.SetScriptReload([&reloads] { ++reloads; });
  {
    StopSignalWatcher watcher(&exit_signal, &hangups);
    for (int i = 1; i <= 2; ++i) {
      ASSERT_EQ(0, ::kill(::getpid(), SIGHUP));
      ASSERT_TRUE(Eventually([&] { return reloads.load() == i; })) << i;
      EXPECT_FALSE(exit_signal.IsRaised());
    }
    EXPECT_EQ(2u, log.WithMessage("Hangup: log file reopened").size());
    ASSERT_EQ(0, ::kill(::getpid(), SIGTERM));
    ASSERT_TRUE(Eventually([&] { return exit_signal.IsRaised(); }));
    ASSERT_EQ(0, ::kill(::getpid(), SIGHUP));
  }
  for (int sig : {SIGHUP, SIGINT, SIGTERM}) ASSERT_EQ(0, ::kill(::getpid(), sig));
  hangups.SetScriptReload(nullptr);
  EXPECT_EQ(2, reloads.load());  // the process is still here, and no reload ran after the stop
}

}  // namespace
}  // namespace service
