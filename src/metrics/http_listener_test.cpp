#include "metrics/http_listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace metrics {
namespace {

using std::chrono::milliseconds;

// Connects the socket `fd` (made before) to the port on loopback.
void ConnectTo(int fd, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
}

int Connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ConnectTo(fd, port);
  return fd;
}

// Everything the server sends until it closes (or 30 s pass).
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  // The 30 s limit applies to each wait, not to the whole read. A reset (recv returns -1) ends the
  // loop just like an orderly close (0), keeping what has come so far.
  while (poll(&p, 1, 30000) == 1) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string Exchange(uint16_t port, const std::string& request) {
  int fd = Connect(port);
  // MSG_NOSIGNAL turns a write to a connection the listener has already closed into a failed check
  // here, where SIGPIPE would end the whole test program.
  EXPECT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string answer = ReadAll(fd);
  close(fd);
  return answer;
}

class HttpListenerTest : public ::testing::Test {
 protected:
  void StartWith(HttpLimits limits) {
    // The parser refuses port 0, so a valid port is parsed first and then overwritten in the
    // address.
    util::Result<ListenAddress> where = ParseListenAddress("127.0.0.1:1");
    ASSERT_TRUE(where.ok());
    reinterpret_cast<sockaddr_in*>(&where->addr)->sin_port = 0;  // any free port
    auto l = HttpListener::Start(
        where.value(),
        [this](std::string_view path) {
          ++calls_;
          HttpAnswer a;
          if (path == "/hello") {
            a.body = "hi\n";
          } else {
            a.status = 404;
            a.body = "not found\n";
          }
          return a;
        },
        limits);
    ASSERT_TRUE(l.ok()) << l.status().message();
    listener_ = std::move(l).value();
  }
  uint16_t port() const { return listener_->port(); }

  std::atomic<int> calls_{0};
  // Declared after calls_, so it is destroyed first: its destructor joins the thread whose handler
  // still writes calls_.
  std::unique_ptr<HttpListener> listener_;
};

TEST_F(HttpListenerTest, AnswersByMethodPathAndSize) {
  StartWith({});
  struct Case {
    std::string request;
    std::string status_line;
    std::string body;  // empty: not checked
  } cases[] = {
      {"GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "hi\n"},
      {"GET /hello?x=1 HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", "hi\n"},
      {"GET /hello HTTP/1.1\n\n", "HTTP/1.1 200 OK", "hi\n"},
      {"GET /other HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "not found\n"},
      {"POST /hello HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", "HTTP/1.1 405 Method Not Allowed",
       ""},
      {"garbage\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"GET /hello HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", ""},
  };
  // The last case carries a 9000-byte header value, over the default request_bytes of 8192, hence
  // the 431. The query case shows that the handler sees /hello without ?x=1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 40));
    std::string answer = Exchange(port(), c.request);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.status_line);
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
    if (!c.body.empty()) {
      EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), c.body);
    }
  }
  // HEAD: the headers of GET, no body.
  std::string head = Exchange(port(), "HEAD /hello HTTP/1.1\r\n\r\n");
  // The handler's body for /hello is 3 bytes long, and HEAD reports that length though it sends
  // none of them.
  EXPECT_NE(head.find("Content-Length: 3\r\n"), std::string::npos);
  EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "");
}

TEST_F(HttpListenerTest, IdleAndSlowClientsNeitherBlockOthersNorStayPastTheDeadline) {
  // The 201 waiting connections stay under the cap of 512, so none has to be evicted to let the
  // others in.
  StartWith({.max_connections = 512, .request_bytes = 8192, .request_time = milliseconds(1500)});
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(Connect(port()));
  int slow = Connect(port());
  ASSERT_EQ(send(slow, "GET /hel", 8, MSG_NOSIGNAL), 8);

  // Others are served at once, many times over, while those wait.
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(Exchange(port(), "GET /hello HTTP/1.1\r\n\r\n").substr(0, 15), "HTTP/1.1 200 OK");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));

  // The slow client is cut off at its deadline without an answer.
  EXPECT_EQ(ReadAll(slow), "");
  // The bound is below ReadAll's 30 s, so passing it shows that the listener closed the connection
  // and not that the read gave up.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  EXPECT_EQ(ReadAll(idle.front()), "");
  for (int fd : idle) close(fd);
  close(slow);
}

TEST_F(HttpListenerTest, ConnectionsOverTheCapEvictTheOldest) {
  // A deadline of 30 s keeps the four idle connections from expiring before the fifth arrives.
  StartWith({.max_connections = 4, .request_bytes = 8192, .request_time = milliseconds(30000)});
  std::vector<int> fds;
  for (int i = 0; i < 4; ++i) fds.push_back(Connect(port()));
  // A fifth connection: the first one is closed to make room, and it is served.
  EXPECT_EQ(Exchange(port(), "GET /hello HTTP/1.1\r\n\r\n").substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(ReadAll(fds[0]), "");
  for (int fd : fds) close(fd);
}

TEST_F(HttpListenerTest, ConcurrentClientsAreAllServedAndStopJoins) {
  StartWith({});
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([this, &ok] {
      for (int i = 0; i < 25; ++i) {
        if (Exchange(port(), "GET /hello HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 200 OK", 0) == 0) {
          ++ok;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), 200);
  EXPECT_EQ(calls_.load(), 200);
  int open = Connect(port());
  listener_.reset();  // with a connection open: closes it and joins
  EXPECT_EQ(ReadAll(open), "");
  close(open);
}

// While it lives the process has no descriptor left: the soft
// RLIMIT_NOFILE is lowered to just above the highest one open, and the
// descriptors below it are taken.
class DescriptorFamine {
 public:
  DescriptorFamine() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
      while (dirent* e = readdir(d)) highest = std::max(highest, atoi(e->d_name));
      closedir(d);
    }
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(highest) + 1;
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = dup(STDIN_FILENO)) >= 0;) taken_.push_back(fd);
    EXPECT_EQ(errno, EMFILE);
  }
  ~DescriptorFamine() { End(); }
  void End() {
    for (int fd : taken_) close(fd);
    taken_.clear();
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Without a descriptor to accept with, the listener answers one client 503
// on its spare descriptor, leaves further clients waiting without polling in
// a busy loop, and serves normally once descriptors are back.
TEST_F(HttpListenerTest, OutOfDescriptorsAnswers503WithoutSpinning) {
  StartWith({.max_connections = 512, .request_bytes = 8192, .request_time = milliseconds(1500)});
  // The client sockets are made while the process still has descriptors.
  const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int asking = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  DescriptorFamine famine;

  // `silent` takes the spare descriptor and sends nothing; `asking` waits
  // behind it with its request sent.
  ConnectTo(silent, port());
  ConnectTo(asking, port());
  const std::string request = "GET /hello HTTP/1.1\r\n\r\n";
  ASSERT_EQ(send(asking, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));

  // Until `silent` is cut off at its deadline nothing can be accepted, and
  // the listener must not spend that time polling the listening socket.
  const double cpu_before = CpuSeconds();
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadAll(silent), "");
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_LT(CpuSeconds() - cpu_before, 0.25 * elapsed) << "over " << elapsed << " s";

  // Then `asking` gets the spare descriptor and the refusal.
  const std::string refused = ReadAll(asking);
  EXPECT_EQ(refused.substr(0, refused.find("\r\n")), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(calls_.load(), 0);
  famine.End();
  close(silent);
  close(asking);
  EXPECT_EQ(Exchange(port(), request).substr(0, 15), "HTTP/1.1 200 OK");
}

TEST(HttpListener, BusyPortIsAnError) {
  util::Result<ListenAddress> where = ParseListenAddress("127.0.0.1:1");
  ASSERT_TRUE(where.ok());
  reinterpret_cast<sockaddr_in*>(&where->addr)->sin_port = 0;
  auto first = HttpListener::Start(where.value(), [](std::string_view) { return HttpAnswer{}; });
  ASSERT_TRUE(first.ok());
  // The first listener is still alive here, so its port is taken when the second one tries to bind
  // it.
  reinterpret_cast<sockaddr_in*>(&where->addr)->sin_port = htons(first.value()->port());
  auto second = HttpListener::Start(where.value(), [](std::string_view) { return HttpAnswer{}; });
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.status().message(), "Address already in use");
}

}  // namespace
}  // namespace metrics
