/*
 * Checks the sender of service state messages by binding real datagram sockets and reading what
 * arrives. Each notifier test binds its listener first, then drives a notifier through Ready,
 * Moved and the exit signal, and reads one datagram per expected message. Silence is tested too,
 * by waiting a short time for nothing. The last test covers how the settings are read from
 * environment variables.
 */
#include "service/sd_notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "testing/temp_dir.h"

namespace service {
namespace {

using namespace std::chrono_literals;

// A datagram socket bound to a path or, for "@name", an abstract name: what
// systemd listens on.
class NotifyListener {
 public:
  explicit NotifyListener(const std::string& name) : name_(name) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    // The length counts exactly the bytes of the name, because in an abstract address every
    // counted byte, even a trailing zero, belongs to the name.
    socklen_t len = offsetof(sockaddr_un, sun_path) + name.size();
    // Linux marks an abstract address by a zero first byte, so '@' is replaced after the copy and
    // the length stays the same.
    if (name[0] == '@') addr.sun_path[0] = '\0';
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0) << strerror(errno);
  }
  ~NotifyListener() { close(fd_); }

  // The next datagram, or "" when none came within `wait`.
  std::string Next(std::chrono::milliseconds wait = 10s) {
    pollfd p{fd_, POLLIN, 0};
    // A time-out gives 0 and an error -1; both become "".
    if (poll(&p, 1, static_cast<int>(wait.count())) != 1) return "";
    char buf[256];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, n) : "";
  }

 private:
  std::string name_;
  int fd_ = -1;
};

// The process id keeps test processes that run at the same time apart. Tests within one process
// can reuse the name, since closing the listener frees it and leaves no file behind.
std::string AbstractName() { return "@quillon-notify-test-" + std::to_string(getpid()); }

TEST(SendNotifyTest, ReachesPathAndAbstractSocketsAndRefusesBadNames) {
  testsupport::TempDir dir;
  for (const std::string& name : {dir.File("notify"), AbstractName()}) {
    SCOPED_TRACE(name);
    NotifyListener listener(name);
    EXPECT_TRUE(SendNotify(name, "READY=1"));
    EXPECT_EQ(listener.Next(), "READY=1");
  }
  // In order: empty, not absolute, '@' with no name after it, a path of 201 bytes where Linux's
  // sun_path holds 108, and a well-formed path with no socket.
  for (const std::string& bad :
       {std::string(), std::string("relative/notify"), std::string("@"), "/" + std::string(200, 'x'),
        dir.File("nobody-listens")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(SendNotify(bad, "READY=1"));
  }
}

TEST(ServiceNotifierTest, ReadyWatchdogWhileMovingAndStopping) {
  // Declared before the notifier, so the socket is bound before the first send and outlives the
  // notifier.
  NotifyListener listener(AbstractName());
  pipeline::Event exit_signal;
  // Checks every 10 ms.
  ServiceNotifier notifier({AbstractName(), 40ms}, &exit_signal);
  notifier.Ready();
  EXPECT_EQ(listener.Next(), "READY=1");
  // No move: no ping.
  EXPECT_EQ(listener.Next(200ms), "");
  // The 100 ms of silence spans about ten checks, so a ping repeated without a new move would
  // show.
  for (int i = 0; i < 3; ++i) {
    notifier.Moved();
    EXPECT_EQ(listener.Next(), "WATCHDOG=1");
    EXPECT_EQ(listener.Next(100ms), "") << "one ping per move";
  }
  // No call on the notifier is needed here: raising the event alone brings the message.
  exit_signal.Raise();
  EXPECT_EQ(listener.Next(), "STOPPING=1");
  notifier.Moved();
  EXPECT_EQ(listener.Next(200ms), "") << "nothing after the stop";
}

TEST(ServiceNotifierTest, WithoutWatchdogOnlyReadyAndStopping) {
  NotifyListener listener(AbstractName());
  pipeline::Event exit_signal;
  // A zero interval means no watchdog, so the move below must stay silent.
  ServiceNotifier notifier({AbstractName(), 0us}, &exit_signal);
  notifier.Ready();
  EXPECT_EQ(listener.Next(), "READY=1");
  notifier.Moved();
  EXPECT_EQ(listener.Next(200ms), "");
  exit_signal.Raise();
  EXPECT_EQ(listener.Next(), "STOPPING=1");
}

TEST(ServiceNotifierTest, DestroyedBeforeTheStopSendsNothingMore) {
  NotifyListener listener(AbstractName());
  pipeline::Event exit_signal;
  { ServiceNotifier notifier({AbstractName(), 1s}, &exit_signal); }
  // The inner block has already destroyed the notifier, so the raise must find nothing left that
  // sends.
  exit_signal.Raise();
  EXPECT_EQ(listener.Next(200ms), "");
}

TEST(NotifySettingsTest, FromEnvironment) {
  // Must outlive the table, which keeps a pointer into this string.
  const std::string me = std::to_string(getpid());
  struct Case {
    const char* socket;
    const char* usec;
    const char* pid;
    std::string want_socket;
    int64_t want_usec;
  } cases[] = {
      {nullptr, nullptr, nullptr, "", 0},
      {"/run/systemd/notify", nullptr, nullptr, "/run/systemd/notify", 0},
      {"@abstract", "120000000", nullptr, "@abstract", 120000000},
      {"/n", "120000000", me.c_str(), "/n", 120000000},
      {"/n", "120000000", "1", "/n", 0},  // another process's watchdog
      {"/n", "0", nullptr, "/n", 0},
      {"/n", "-5", nullptr, "/n", 0},
      {"/n", "12s", nullptr, "/n", 0},
      {"/n", "", nullptr, "/n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.socket ? c.socket : "-") + " " + (c.usec ? c.usec : "-") + " " +
                 (c.pid ? c.pid : "-"));
    // Null removes the variable, while "" sets it to an empty value; the table tests both.
    auto set = [](const char* name, const char* value) {
      value ? setenv(name, value, 1) : unsetenv(name);
    };
    set("NOTIFY_SOCKET", c.socket);
    set("WATCHDOG_USEC", c.usec);
    set("WATCHDOG_PID", c.pid);
    NotifySettings s = NotifySettingsFromEnvironment();
    EXPECT_EQ(s.socket, c.want_socket);
    EXPECT_EQ(s.watchdog.count(), c.want_usec);
  }
  // The environment belongs to the whole process, so the last row's values must not reach later
  // tests.
  unsetenv("NOTIFY_SOCKET");
  unsetenv("WATCHDOG_USEC");
  unsetenv("WATCHDOG_PID");
}

}  // namespace
}  // namespace service
