// The watchdog of a script worker's runs: a thread beside the worker that
// reaches what the worker's own checks (luamods/script_stop.h) cannot, once
// a run is over (its stop's grace has passed or its deadline is reached):
//   - it ends the process group of every child that the run started
//     (os.execute, io.popen: luamods/os_overlay.h), so that a wait for the
//     child, or a read from its pipe, returns;
//   - it shuts down the sockets that native code has lent it for the time of
//     a call that blocks inside a library (MariaDB Connector/C, LuaSocket's
//     own accept and connect): the call fails at once;
//   - it interrupts the worker thread's system call with InterruptSignal(),
//     installed without SA_RESTART, and repeats that every kRepeat while the
//     run goes on: a blocking open (a FIFO without a writer) or read (a
//     terminal) fails with EINTR, the library function returns, and the next
//     stop check ends the run. The signal's handler also turns the state's
//     main thread's hooks back on (luamods/hook_gate.h): a __gc metamethod
//     that loops there (Lua runs it with hooks off) meets the stop's check.
// The worker ends the run's children that are still there when the run ends
// (EndRun): a child started by one file's run never outlives that run.
//
// What it does not reach: a C function that loops without a system call and
// without returning to Lua (the pattern functions check the stop themselves:
// luaworker/string_patterns.h), a system call that the library retries on
// EINTR without looking at anything else (those of the built-in modules are
// covered by the cases above), and a looping __gc run on a coroutine. What
// remains is bounded by the daemon's last resort at the stop
// (service/validator_main.h).
//
// Thread-safety: BeginRun, EndRun and the registrations are called on the
// worker's thread; the watchdog's thread reads the stop's deadline and event
// (both readable from any thread) and everything else under mu_.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "scriptmod/script_context.h"
#include "util/mutex.h"

struct lua_State;

namespace luamods {

using scriptmod::ScriptStop;

// Owned by the state's ScriptContext (its watchdog()).
class RunWatchdog final : public scriptmod::ContextHelper {
 public:
  // The signal that interrupts the worker's system calls.
  static int InterruptSignal();
  static constexpr std::chrono::milliseconds kRepeat{50};
  // A run keeps at most this many ended children unreaped (their process
  // group ids stay reserved until the run ends); past it, the oldest ended
  // child's group is ended and reaped at once.
  static constexpr size_t kMaxHeldChildren = 64;

  // `stop` must outlive the watchdog. Starts the thread and installs the
  // interrupt's handler (process-wide, idempotent).
  explicit RunWatchdog(const ScriptStop* stop);
  ~RunWatchdog() override;
  RunWatchdog(const RunWatchdog&) = delete;
  RunWatchdog& operator=(const RunWatchdog&) = delete;

  // Around each run, on the worker's thread: the calling thread is the one
  // to interrupt. EndRun ends and reaps every child still registered.
  void BeginRun() EXCLUDES(mu_);
  void EndRun() EXCLUDES(mu_);

  // A child that the run started, leader of its own process group.
  void AddChild(pid_t pid) EXCLUDES(mu_);
  // Whether `pid` is a child of this watchdog not yet reaped.
  bool HoldsChild(pid_t pid) EXCLUDES(mu_);
  // The child has ended (its status was read without reaping it): it stays
  // held, and its group is ended and the child reaped at EndRun, or earlier
  // when too many are held.
  void ChildEnded(pid_t pid) EXCLUDES(mu_);
  // Ends the child's group, reaps the child and forgets it.
  void EndChild(pid_t pid) EXCLUDES(mu_);

  // While lent, `fd` is shut down once the run is over. REQUIRES: the caller
  // takes it back (ReturnSocket) before it closes the descriptor.
  void LendSocket(int fd) EXCLUDES(mu_);
  void ReturnSocket(int fd) EXCLUDES(mu_);

  // The interrupt's handler (public for sigaction).
  static void OnInterrupt(int sig, siginfo_t* info, void* context);

 private:
  struct Child {
    pid_t pid;
    bool ended;
  };

  void Run() EXCLUDES(mu_);
  void Wake();
  // The run is over: ends children, shuts lent sockets down, signals.
  void Act() REQUIRES(mu_);
  static void KillAndReap(pid_t pid);

  const ScriptStop* const stop_;
  const int wake_;  // eventfd; -1 when none could be made (then polls often)
  util::Mutex mu_;
  bool quit_ GUARDED_BY(mu_) = false;
  bool running_ GUARDED_BY(mu_) = false;
  pthread_t worker_ GUARDED_BY(mu_){};
  std::vector<Child> children_ GUARDED_BY(mu_);
  std::vector<int> sockets_ GUARDED_BY(mu_);
  // Between BeginRun and EndRun, on the worker's thread: the handler may
  // touch the state.
  std::atomic<bool> armed_{false};
  std::thread thread_;
};

// The watchdog of the context of `L`, or null.
RunWatchdog* WatchdogOf(lua_State* L);

// While it lives, `fd` is lent to the watchdog of `L` (if any).
class LentSocket {
 public:
  LentSocket(lua_State* L, int fd);
  ~LentSocket();
  LentSocket(const LentSocket&) = delete;
  LentSocket& operator=(const LentSocket&) = delete;

 private:
  RunWatchdog* watchdog_;
  int fd_;
};

}  // namespace luamods
