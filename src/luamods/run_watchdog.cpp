/*
 * Runs a poll loop on a second thread, which sleeps until the stop's descriptor, the run's
 * deadline or a write to an eventfd wakes it, then decides under mu_ whether the run must be
 * ended. The worker changes the run's flags, children and lent sockets under the same mutex, and
 * wakes the loop when a run begins or ends or a socket is lent. Children are taken off the list
 * under the lock but killed and reaped outside it, since waitpid can block.
 */
#include "luamods/run_watchdog.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "luamods/hook_gate.h"
#include "luamods/script_stop.h"

namespace luamods {
namespace {

void InstallInterruptHandler() {
  struct sigaction action = {};
  action.sa_sigaction = RunWatchdog::OnInterrupt;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: the interrupted call fails with EINTR.
  action.sa_flags = SA_SIGINFO;
  sigaction(RunWatchdog::InterruptSignal(), &action, nullptr);
}

// Rounds up: with 0.4 ms left it gives 1, where 0 would make the loop spin until the deadline. The
// cap keeps the value within an int; the loop computes the rest after that poll times out.
int MillisUntil(ScriptStop::Clock::time_point at) {
  auto left = at - ScriptStop::Clock::now();
  if (left <= ScriptStop::Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1000 * 1000 * 1000 ? 1000 * 1000 * 1000 : static_cast<int>(ms);
}

}  // namespace

// glibc keeps the first realtime signals for itself (SIGRTMIN is past them);
// this one is used by nothing else in the process.
int RunWatchdog::InterruptSignal() { return SIGRTMIN + 5; }

void RunWatchdog::OnInterrupt(int, siginfo_t* info, void*) {
  // Only a queued signal carries the pointer that Act put in; one sent by plain kill has no such
  // value to read.
  if (info == nullptr || info->si_code != SI_QUEUE) return;
  auto* w = static_cast<RunWatchdog*>(info->si_value.sival_ptr);
  // On the worker's own thread: armed_ was cleared by EndRun on this thread
  // before anything of the run could go.
  if (w == nullptr || !w->armed_.load(std::memory_order_relaxed)) return;
  if (lua_State* L = w->stop_->main_thread()) SetHooksAllowed(L, true);
}

RunWatchdog::RunWatchdog(const ScriptStop* stop)
    : stop_(stop), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  HooksGateable();  // the probe runs now, never in the signal handler
  InstallInterruptHandler();
  thread_ = std::thread([this] { Run(); });
}

RunWatchdog::~RunWatchdog() {
  {
    util::MutexLock lock(&mu_);
    quit_ = true;
  }
  Wake();
  // After the join nothing else reads children_ or polls wake_, so both can be used without the
  // lock and the descriptor closed.
  thread_.join();
  for (const Child& c : children_) KillAndReap(c.pid);
  if (wake_ >= 0) ::close(wake_);
}

void RunWatchdog::Wake() {
  if (wake_ < 0) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
}

void RunWatchdog::BeginRun() {
  {
    util::MutexLock lock(&mu_);
    running_ = true;
    // Set together with running_, because Act signals worker_ whenever it finds a run going on.
    worker_ = pthread_self();
  }
  armed_.store(true, std::memory_order_relaxed);
  Wake();  // the run's deadline is new
}

void RunWatchdog::EndRun() {
  armed_.store(false, std::memory_order_relaxed);
  std::vector<Child> left;
  {
    util::MutexLock lock(&mu_);
    running_ = false;
    // Off the list before being reaped, so Act cannot signal a process id that the system has
    // since given to another process.
    left.swap(children_);
    sockets_.clear();
  }
  Wake();
  for (const Child& c : left) KillAndReap(c.pid);
}

void RunWatchdog::KillAndReap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);  // in case it has not made its group yet
  // The watchdog's own signal can interrupt this wait, hence the retry; any other failure, such as
  // no such child, ends the loop.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void RunWatchdog::AddChild(pid_t pid) {
  std::optional<pid_t> oldest;
  {
    util::MutexLock lock(&mu_);
    children_.push_back({pid, false});
    if (children_.size() > kMaxHeldChildren) {
      // The list is in order of registration, so the first ended child is the oldest. When the
      // 65th child arrives and none has ended, nothing is dropped and the list grows past the
      // limit.
      auto it = std::find_if(children_.begin(), children_.end(), [](const Child& c) { return c.ended; });
      if (it != children_.end()) {
        oldest = it->pid;
        children_.erase(it);
      }
    }
  }
  if (oldest) KillAndReap(*oldest);
}

bool RunWatchdog::HoldsChild(pid_t pid) {
  util::MutexLock lock(&mu_);
  return std::any_of(children_.begin(), children_.end(),
                     [pid](const Child& c) { return c.pid == pid; });
}

void RunWatchdog::ChildEnded(pid_t pid) {
  util::MutexLock lock(&mu_);
  for (Child& c : children_) {
    if (c.pid == pid) c.ended = true;
  }
}

void RunWatchdog::EndChild(pid_t pid) {
  bool held = false;
  {
    util::MutexLock lock(&mu_);
    auto it = std::find_if(children_.begin(), children_.end(),
                           [pid](const Child& c) { return c.pid == pid; });
    if (it != children_.end()) {
      held = true;
      children_.erase(it);
    }
  }
  // A process id that is not held is left alone, so a second call for the same child does nothing.
  if (held) KillAndReap(pid);
}

void RunWatchdog::LendSocket(int fd) {
  {
    util::MutexLock lock(&mu_);
    sockets_.push_back(fd);
  }
  Wake();  // the run may be over already
}

void RunWatchdog::ReturnSocket(int fd) {
  util::MutexLock lock(&mu_);
  auto it = std::find(sockets_.begin(), sockets_.end(), fd);
  // The descriptor may be missing already, since Act empties the list.
  if (it != sockets_.end()) sockets_.erase(it);
}

void RunWatchdog::Act() {
  for (const Child& c : children_) {
    ::kill(-c.pid, SIGKILL);
    ::kill(c.pid, SIGKILL);
  }
  for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
  sockets_.clear();  // shut down once; the call fails and returns it
  sigval value{};
  value.sival_ptr = this;
  pthread_sigqueue(worker_, InterruptSignal(), value);
}

void RunWatchdog::Run() {
  for (;;) {
    int ms = -1;
    bool watch_stop = false;
    {
      util::MutexLock lock(&mu_);
      if (quit_) return;
      if (running_) {
        if (stop_->Over()) {
          Act();
          // One signal may arrive between two system calls and interrupt nothing, so the loop
          // comes back after 50 ms and acts again.
          ms = static_cast<int>(kRepeat.count());
        } else if (std::optional<ScriptStop::Clock::time_point> end = stop_->EndsAt()) {
          ms = MillisUntil(*end);
        }
        // Once the stop is raised its descriptor leaves the poll, and the time-out alone drives
        // the loop.
        watch_stop = !stop_->Raised();
      }
    }
    const int stop_fd = watch_stop ? stop_->descriptor() : -1;
    // Without a descriptor to wait on, the stop is looked at every 100 ms at least: -1 and 5000
    // become 100, 50 stays.
    if (watch_stop && stop_fd < 0) ms = ms < 0 ? 100 : std::min(ms, 100);
    if (wake_ < 0) ms = ms < 0 ? 100 : std::min(ms, 100);
    // poll skips entries with a negative descriptor, so both can be passed whatever is available.
    pollfd fds[2] = {{wake_, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    ::poll(fds, 2, ms);
    if (wake_ >= 0 && (fds[0].revents & POLLIN) != 0) {
      uint64_t n = 0;
      // Reading resets the eventfd's counter; otherwise every later poll would return at once.
      [[maybe_unused]] ssize_t r = ::read(wake_, &n, sizeof n);
    }
  }
}

RunWatchdog* WatchdogOf(lua_State* L) {
  scriptmod::ScriptContext* context = scriptmod::ContextOf(L);
  return context != nullptr ? static_cast<RunWatchdog*>(context->watchdog()) : nullptr;
}

// A negative descriptor leaves watchdog_ null, so the destructor has nothing to return either.
LentSocket::LentSocket(lua_State* L, int fd) : watchdog_(fd >= 0 ? WatchdogOf(L) : nullptr), fd_(fd) {
  if (watchdog_ != nullptr) watchdog_->LendSocket(fd_);
}

LentSocket::~LentSocket() {
  if (watchdog_ != nullptr) watchdog_->ReturnSocket(fd_);
}

}  // namespace luamods
