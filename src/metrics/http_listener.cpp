#include "metrics/http_listener.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <list>
#include <vector>

#include "util/system_error.h"

namespace metrics {
namespace {

using Clock = std::chrono::steady_clock;

// How long the listening socket is left alone when a connection can be
// neither accepted nor refused for want of a descriptor.
constexpr std::chrono::milliseconds kAcceptBackOff{100};

struct Connection {
  int fd = -1;
  Clock::time_point deadline;
  std::string in;
  std::string out;  // the answer, once the request is complete
  size_t written = 0;
  // Accepted on the spare descriptor: answered 503 whatever it asks.
  bool refused = false;
};

// The descriptor kept back for refusing a connection when the process has
// none left: /dev/null, -1 when it cannot be opened.
int OpenSpare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

std::string_view Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

// For HEAD the body is dropped but Content-Length still gives its size, as a GET would report.
std::string Frame(const HttpAnswer& a, bool head) {
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      a.status, Reason(a.status), a.content_type, a.body.size());
  if (!head) out += a.body;
  return out;
}

HttpAnswer Plain(int status, std::string body) {
  HttpAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

// The answer to a complete request head in `head` (up to the blank line).
std::string Answer(std::string_view head, const HttpListener::Handler& handler) {
  const size_t eol = head.find_first_of("\r\n");
  std::string_view line = head.substr(0, eol);
  const size_t sp1 = line.find(' ');
  // A missing first space carries over as npos, so the one check below covers both spaces.
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.substr(sp2 + 1).rfind("HTTP/1.", 0) != 0) {
    return Frame(Plain(400, "bad request\n"), false);
  }
  std::string_view method = line.substr(0, sp1);
  // For "GET /metrics?x=1 HTTP/1.1" the spaces are at 3 and 16, so the target is the 12 characters
  // between them and the path becomes "/metrics".
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const bool head_only = method == "HEAD";
  if (method != "GET" && !head_only) {
    return Frame(Plain(405, "method not allowed\n"), false);
  }
  std::string_view path = target.substr(0, target.find('?'));
  return Frame(handler(path), head_only);
}

// The serving loop's state and its steps, on the listener's thread only.
class Loop {
 public:
  // Takes `spare_fd` (OpenSpare's, made before the loop runs) over.
  Loop(int listen_fd, int wake_fd, int spare_fd, const HttpListener::Handler& handler,
       const HttpLimits& limits)
      : listen_fd_(listen_fd),
        wake_fd_(wake_fd),
        handler_(handler),
        limits_(limits),
        spare_(spare_fd) {}
  ~Loop() {
    for (Connection& c : conns_) ::close(c.fd);
    if (spare_ >= 0) ::close(spare_);
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  enum class Woken { kStop, kNothing, kReady };

  // Closes the connections past their deadline, and takes the spare
  // descriptor back when no refusal holds it.
  void Tidy(Clock::time_point now) {
    for (auto it = conns_.begin(); it != conns_.end();) {
      it = now >= it->deadline ? Close(it) : std::next(it);
    }
    if (spare_ < 0 && refusing_ == 0) spare_ = OpenSpare();
  }

  // Waits for the wake-up descriptor, the listening socket (unless accepting
  // is backed off) and every connection, until the nearest deadline.
  Woken Wait(Clock::time_point now) {
    fds_.clear();
    order_.clear();
    fds_.push_back({wake_fd_, POLLIN, 0});
    const bool listening = now >= paused_until_;
    fds_.push_back({listening ? listen_fd_ : -1, POLLIN, 0});
    Clock::time_point next = listening ? now + std::chrono::seconds(60) : paused_until_;
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
      fds_.push_back({it->fd, static_cast<short>(it->out.empty() ? POLLIN : POLLOUT), 0});
      order_.push_back(it);
      next = std::min(next, it->deadline);
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    int n = ::poll(fds_.data(), fds_.size(), static_cast<int>(std::max<int64_t>(wait, 0)));
    if (n < 0 && errno != EINTR) return Woken::kStop;
    if (n <= 0) return Woken::kNothing;
    if (fds_[0].revents != 0) return Woken::kStop;
    return Woken::kReady;
  }

  // Reads from and writes to every connection that poll found ready.
  void ServeReady() {
    for (size_t i = 2; i < fds_.size(); ++i) {
      if (fds_[i].revents != 0 && !Step(*order_[i - 2])) Close(order_[i - 2]);
    }
  }

  // Accepts every connection waiting. Out of descriptors, the oldest
  // connection makes room; with none to evict, the spare descriptor takes
  // one connection to answer it 503; with the spare in use too, the listening
  // socket is left alone for a while instead of being polled in a busy loop.
  void AcceptWaiting(Clock::time_point now) {
    if (!(fds_[1].revents & POLLIN)) return;
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
        auto oldest = std::find_if(conns_.begin(), conns_.end(),
                                   [](const Connection& c) { return !c.refused; });
        if (oldest != conns_.end()) {
          Close(oldest);
          continue;
        }
        if (!RefuseOne(now)) {
          paused_until_ = now + kAcceptBackOff;
          return;
        }
        continue;
      }
      if (fd < 0) return;
      if (conns_.size() >= limits_.max_connections) Close(conns_.begin());
      Add(fd, false, now);
    }
  }

 private:
  using Iterator = std::list<Connection>::iterator;

  Iterator Close(Iterator it) {
    ::close(it->fd);
    if (it->refused) --refusing_;
    return conns_.erase(it);
  }

  void Add(int fd, bool refused, Clock::time_point now) {
    Connection c;
    c.fd = fd;
    c.deadline = now + limits_.request_time;
    c.refused = refused;
    if (refused) ++refusing_;
    conns_.push_back(std::move(c));
  }

  // Gives the spare descriptor up to accept one connection that will be
  // answered 503. False when there is no spare or nothing was accepted.
  bool RefuseOne(Clock::time_point now) {
    if (spare_ < 0) return false;
    ::close(spare_);
    spare_ = -1;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      spare_ = OpenSpare();
      return false;
    }
    Add(fd, true, now);
    return true;
  }

  // One read or write on a ready connection; false when it is done.
  bool Step(Connection& c) {
    if (c.out.empty()) {
      ssize_t got = ::recv(c.fd, buf_, sizeof buf_, 0);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return false;
      if (got > 0) {
        c.in.append(buf_, static_cast<size_t>(got));
        c.out = AnswerOnce(c);
      }
    }
    if (c.out.empty()) return true;
    ssize_t put = ::send(c.fd, c.out.data() + c.written, c.out.size() - c.written, MSG_NOSIGNAL);
    if (put > 0) c.written += static_cast<size_t>(put);
    if (put < 0 && errno != EAGAIN && errno != EINTR) return false;
    return c.written < c.out.size();
  }

  // The answer once the request head in `c.in` is complete; empty before.
  std::string AnswerOnce(const Connection& c) const {
    size_t end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) end = c.in.find("\n\n");
    if (end != std::string::npos && end <= limits_.request_bytes) {
      if (c.refused) return Frame(Plain(503, "no file descriptor left\n"), false);
      return Answer(std::string_view(c.in).substr(0, end), handler_);
    }
    if (c.in.size() > limits_.request_bytes) {
      return Frame(Plain(431, "request too large\n"), false);
    }
    return {};
  }

  const int listen_fd_;
  const int wake_fd_;
  const HttpListener::Handler& handler_;
  const HttpLimits& limits_;

  std::list<Connection> conns_;  // oldest first: eviction takes the front
  size_t refusing_ = 0;          // connections on the spare descriptor
  int spare_;
  Clock::time_point paused_until_{};  // accepting backed off until then
  std::vector<pollfd> fds_;           // wake-up, listening socket, connections
  std::vector<Iterator> order_;       // the connection of each fds_ entry past 2
  char buf_[4096];
};

}  // namespace

util::Result<std::unique_ptr<HttpListener>> HttpListener::Start(const ListenAddress& where,
                                                                Handler handler,
                                                                HttpLimits limits) {
  using R = util::Result<std::unique_ptr<HttpListener>>;
  const int family = where.addr.ss_family;
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return R::Error(util::CallError("socket", errno));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&where.addr), where.len) != 0 ||
      ::listen(fd, 128) != 0) {
    int err = errno;
    ::close(fd);
    return R::Error(util::ErrnoText(err));
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  const uint16_t port =
      ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                               : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    ::close(fd);
    return R::Error(util::CallError("eventfd", err));
  }
  // The spare is there from the start: the process may run out of
  // descriptors before the listener's thread runs.
  std::unique_ptr<HttpListener> l(
      new HttpListener(fd, wake, OpenSpare(), port, std::move(handler), limits));
  l->thread_ = std::thread(&HttpListener::Serve, l.get());
  return R(std::move(l));
}

HttpListener::HttpListener(int listen_fd, int wake_fd, int spare_fd, uint16_t port,
                           Handler handler, HttpLimits limits)
    : listen_fd_(listen_fd),
      wake_fd_(wake_fd),
      spare_fd_(spare_fd),
      port_(port),
      handler_(std::move(handler)),
      limits_(limits) {}

// The eventfd is never read, so it stays readable and the stop is noticed even if the thread is
// busy now. The join must come before the closes, or the thread could poll descriptor numbers
// already reused; it waits for a running handler.
HttpListener::~HttpListener() {
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  ::close(wake_fd_);
}

void HttpListener::Serve() {
  Loop loop(listen_fd_, wake_fd_, spare_fd_, handler_, limits_);
  for (;;) {
    const Clock::time_point now = Clock::now();
    loop.Tidy(now);
    const Loop::Woken woken = loop.Wait(now);
    if (woken == Loop::Woken::kStop) return;
    if (woken == Loop::Woken::kNothing) continue;
    loop.ServeReady();
    loop.AcceptWaiting(now);
  }
}

}  // namespace metrics
