/*
 * Sends service states to the socket named in the environment, one datagram on a fresh descriptor
 * for each. Ready sends on its caller's thread; a background thread waits for the exit signal or
 * the destructor's event and, between them, pings the watchdog. Moved only raises a counter, which
 * that thread compares with the value at its last ping.
 */
#include "service/sd_notify.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace service {
namespace {

// A sockaddr_un for `name`; returns its length, 0 when `name` does not fit.
socklen_t NotifyAddress(const std::string& name, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (name.size() < 2 || (name[0] != '/' && name[0] != '@')) return 0;
  // Refusing an equal size keeps room for a path's terminating zero, which the memset has already
  // written.
  if (name.size() >= sizeof addr->sun_path) return 0;
  std::memcpy(addr->sun_path, name.data(), name.size());
  // An abstract name begins with a zero byte and has no terminator: its
  // length is part of the name.
  if (name[0] == '@') addr->sun_path[0] = '\0';
  // "/run/x" counts 6 + 1 bytes with its terminator; "@abc" counts 4, its zero byte standing in
  // the place of the "@".
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                (name[0] == '/' ? 1 : 0));
}

// A decimal number that is the whole of `text`.
bool ParseDecimal(const char* text, int64_t* out) {
  if (text == nullptr) return false;
  const char* end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, *out);
  return ec == std::errc() && ptr == end && ptr != text;
}

}  // namespace

NotifySettings NotifySettingsFromEnvironment() {
  NotifySettings s;
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket != nullptr) s.socket = socket;
  const char* usec = std::getenv("WATCHDOG_USEC");
  const char* pid = std::getenv("WATCHDOG_PID");
  int64_t value = 0;
  if (usec != nullptr && ParseDecimal(usec, &value) && value > 0) {
    int64_t watchdog_pid = 0;
    // A WATCHDOG_PID that is no number leaves the watchdog off, just as another process's does.
    if (pid == nullptr || (ParseDecimal(pid, &watchdog_pid) && watchdog_pid == getpid())) {
      s.watchdog = std::chrono::microseconds(value);
    }
  }
  return s;
}

bool SendNotify(const std::string& socket, const std::string& state) {
  sockaddr_un addr;
  socklen_t len = NotifyAddress(socket, &addr);
  if (len == 0) return false;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ssize_t sent;
  do {
    sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&addr), len);
  } while (sent < 0 && errno == EINTR);
  ::close(fd);
  return sent == static_cast<ssize_t>(state.size());
}

ServiceNotifier::ServiceNotifier(NotifySettings settings, pipeline::Event* exit_signal)
    : settings_(std::move(settings)), exit_signal_(exit_signal) {
  // Started in the body, when every member that Run uses has been built.
  if (!settings_.socket.empty()) thread_ = std::thread(&ServiceNotifier::Run, this);
}

ServiceNotifier::~ServiceNotifier() {
  // Must come before the join: without it Run would go on until the exit signal is raised.
  done_.Raise();
  if (thread_.joinable()) thread_.join();
}

void ServiceNotifier::Ready() {
  if (!settings_.socket.empty()) SendNotify(settings_.socket, "READY=1");
}

void ServiceNotifier::Run() {
  pollfd fds[2] = {{exit_signal_->Descriptor(), POLLIN, 0}, {done_.Descriptor(), POLLIN, 0}};
  int check_ms = -1;
  if (settings_.watchdog.count() > 0) {
    // Dividing by 4000 takes a quarter and turns microseconds into milliseconds: 30000000 gives
    // 7500. The minimum of 1 keeps a tiny interval from becoming a zero time-out, with which poll
    // would spin.
    check_ms = static_cast<int>(std::max<int64_t>(1, settings_.watchdog.count() / 4000));
  }
  // Without a descriptor (the system refused one) the events are looked at
  // once a second.
  if ((fds[0].fd < 0 || fds[1].fd < 0) && (check_ms < 0 || check_ms > 1000)) check_ms = 1000;
  auto next_check = std::chrono::steady_clock::now() + std::chrono::milliseconds(check_ms);
  uint64_t pinged_at = 0;
  for (;;) {
    int n = ::poll(fds, 2, check_ms);
    if (n < 0 && errno != EINTR) return;
    // Looked at before done_, so that STOPPING=1 is still sent when both events are raised by the
    // time poll returns.
    if (exit_signal_->IsRaised()) {
      SendNotify(settings_.socket, "STOPPING=1");
      return;
    }
    if (done_.IsRaised()) return;
    // A signal can end poll early; such a wake must not count as a check.
    if (settings_.watchdog.count() == 0 || std::chrono::steady_clock::now() < next_check) continue;
    next_check = std::chrono::steady_clock::now() + std::chrono::milliseconds(check_ms);
    uint64_t moves = moves_.load(std::memory_order_relaxed);
    // Both start at 0, so no ping goes out before the first Moved.
    if (moves != pinged_at) {
      SendNotify(settings_.socket, "WATCHDOG=1");
      pinged_at = moves;
    }
  }
}

}  // namespace service
