#include "service/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "log/log.h"

namespace service {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Written by the watcher's owner when the run is over without a signal.
constexpr unsigned char kRunOver = 0;

// The pipe's write end that the handler reports to; -1 before the first
// watcher. Never closed: a handler may run at any time.
std::atomic<int> g_report_fd{-1};

void OnStopSignal(int sig) {
  const int saved = errno;
  const int fd = g_report_fd.load(std::memory_order_relaxed);
  const unsigned char byte = static_cast<unsigned char>(sig);
  if (fd >= 0) (void)!::write(fd, &byte, 1);  // a full pipe drops it: one is enough
  errno = saved;
}

sigset_t StopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals) sigaddset(&set, sig);
  return set;
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    default:
      return "signal";
  }
}

}  // namespace

StopSignalWatcher::StopSignalWatcher(pipeline::Event* exit_signal, HangupActions* hangups) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) logging::Fatal("Error: cannot make the signal pipe");
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  (void)::fcntl(write_fd_, F_SETFL, O_NONBLOCK);
  g_report_fd.store(write_fd_);

  const sigset_t set = StopSignalSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  action.sa_mask = set;
  action.sa_flags = SA_RESTART;
  for (int sig : kStopSignals) sigaction(sig, &action, nullptr);

  thread_ = std::thread([this, exit_signal, hangups, set] {
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);  // a signal pending now arrives here
    unsigned char byte = kRunOver;
    for (;;) {
      const ssize_t n = ::read(read_fd_, &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || byte == kRunOver) return;
      if (byte == SIGHUP) {
        logging::Debug(SignalName(byte));
        if (hangups != nullptr) hangups->Run();
        continue;
      }
      break;
    }
    logging::Debug(SignalName(byte));
    logging::Debug("Sending shutdown signal...");
    exit_signal->Raise();
  });
}

StopSignalWatcher::~StopSignalWatcher() {
  // When the pipe is full, it is full of signals: the watcher ends on one.
  const unsigned char byte = kRunOver;
  (void)!::write(write_fd_, &byte, 1);
  thread_.join();
  // Both ends stay open: a handler may still write, and nobody reads.
}

}  // namespace service
