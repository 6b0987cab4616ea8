// ServiceNotifier: tells systemd how the daemon is doing, for a unit of
// Type=notify with WatchdogSec= (the package's drop-in makes ours one).
//
// systemd names a datagram socket in NOTIFY_SOCKET: a path, or an abstract
// socket when the name begins with "@". Each state is one datagram of
// "NAME=VALUE" lines (sd_notify(3)); no libsystemd is needed for that.
//   READY=1      once the pipeline's workers run (Ready)
//   WATCHDOG=1   while the pipeline moves: at every check (a quarter of
//                WATCHDOG_USEC) when a file query ended or a status update was
//                sent since the last ping (Moved). A query ends within the
//                HTTP client's time-out (60 s) even when its server is gone,
//                so a daemon whose pollers, script workers and update worker
//                are all stuck stops pinging, and systemd kills and restarts
//                it. A busy daemon whose every script worker runs one file for
//                longer than WatchdogSec without update_status, behind a full
//                work queue, looks stuck too: raise WatchdogSec for such
//                scripts.
//   STOPPING=1   when the exit signal is raised (the stop begins)
// Without NOTIFY_SOCKET nothing is sent and no thread runs. The watchdog is
// off when WATCHDOG_USEC is unset or 0, or WATCHDOG_PID names another process.
// A failed send is not retried and not logged: systemd then acts on its own
// time-outs.
//
// Thread-safety: Moved may be called from any thread; make, Ready and destroy
// on one thread. The destructor joins the notifier's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "pipeline/sync.h"

namespace service {

// Where and how often to notify, as the environment gives it.
struct NotifySettings {
  std::string socket;                       // NOTIFY_SOCKET; empty: none
  std::chrono::microseconds watchdog{0};    // 0: no watchdog
};

// From NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID.
NotifySettings NotifySettingsFromEnvironment();

// Sends one datagram `state` to `socket` (a path or "@name"). Returns false
// when it could not be sent (no socket, a name too long, a refused send).
bool SendNotify(const std::string& socket, const std::string& state);

class ServiceNotifier {
 public:
  // Starts the thread that pings the watchdog and sends STOPPING=1 when
  // `exit_signal` is raised. REQUIRES: exit_signal outlives the notifier.
  ServiceNotifier(NotifySettings settings, pipeline::Event* exit_signal);
  ~ServiceNotifier();
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  // READY=1. Call once, when the workers run.
  void Ready();
  // The pipeline moved: a file query ended or a status update send ended.
  void Moved() { moves_.fetch_add(1, std::memory_order_relaxed); }

 private:
  void Run();

  // Constant after construction.
  const NotifySettings settings_;
  pipeline::Event* const exit_signal_;

  std::atomic<uint64_t> moves_{0};
  pipeline::Event done_;  // raised by the destructor
  std::thread thread_;
};

}  // namespace service
