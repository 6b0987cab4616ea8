/*
 * Answers small HTTP requests from one background thread. Start opens the socket and launches
 * Serve, which polls the stop signal, the listening socket and the open connections together. A
 * connection is read until its request head is complete, Answer turns that into a full response
 * through the handler, and the connection is closed once it is sent. The handler runs on the
 * serving thread, so a slow one delays all connections. Only that thread touches the connection
 * list, so it needs no lock.
 */
#include "metrics/http_listener.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <vector>

namespace metrics {
namespace {

using Clock = std::chrono::steady_clock;

// An empty `out` means the request is still being read; once filled, nothing more is read. The
// deadline is set at accept and progress does not extend it.
struct Connection {
  int fd = -1;
  Clock::time_point deadline;
  std::string in;
  std::string out;  // the answer, once the request is complete
  size_t written = 0;
};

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

}  // namespace

util::Result<std::unique_ptr<HttpListener>> HttpListener::Start(const ListenAddress& where,
                                                                Handler handler,
                                                                HttpLimits limits) {
  using R = util::Result<std::unique_ptr<HttpListener>>;
  const int family = where.addr.ss_family;
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return R::Error(fmt::format("socket: {}", std::strerror(errno)));
  int one = 1;
  // Allows a restart to bind while old connections on the port are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Keeps an IPv6 socket from also claiming the IPv4 port.
  if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&where.addr), where.len) != 0 ||
      ::listen(fd, 128) != 0) {
    // Saved first, as close may overwrite errno.
    int err = errno;
    ::close(fd);
    return R::Error(std::strerror(err));
  }
  // Asks for the port actually bound, since a requested port 0 lets the kernel choose one.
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
    return R::Error(fmt::format("eventfd: {}", std::strerror(err)));
  }
  // From here the listener owns both descriptors and its destructor closes them. The thread keeps
  // a raw pointer to it, which stays valid when the unique_ptr is moved.
  std::unique_ptr<HttpListener> l(new HttpListener(fd, wake, port, std::move(handler), limits));
  l->thread_ = std::thread(&HttpListener::Serve, l.get());
  return R(std::move(l));
}

HttpListener::HttpListener(int listen_fd, int wake_fd, uint16_t port, Handler handler,
                           HttpLimits limits)
    : listen_fd_(listen_fd),
      wake_fd_(wake_fd),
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
  // Oldest first: eviction takes the front.
  std::list<Connection> conns;
  std::vector<pollfd> fds;
  // Parallel to `fds` after its two fixed entries: order[i - 2] belongs to fds[i].
  std::vector<std::list<Connection>::iterator> order;
  char buf[4096];
  for (;;) {
    const Clock::time_point now = Clock::now();
    // Drop connections past their deadline.
    for (auto it = conns.begin(); it != conns.end();) {
      if (now >= it->deadline) {
        ::close(it->fd);
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
    fds.clear();
    order.clear();
    fds.push_back({wake_fd_, POLLIN, 0});
    fds.push_back({listen_fd_, POLLIN, 0});
    Clock::time_point next = now + std::chrono::seconds(60);
    for (auto it = conns.begin(); it != conns.end(); ++it) {
      fds.push_back({it->fd, static_cast<short>(it->out.empty() ? POLLIN : POLLOUT), 0});
      order.push_back(it);
      next = std::min(next, it->deadline);
    }
    // Rounded up, because 0.4 ms cut to 0 would make the loop spin until the deadline.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(wait, 0)));
    if (n < 0 && errno != EINTR) break;
    // A timeout or a signal leaves no events to handle; the next pass drops what has expired.
    if (n <= 0) continue;
    if (fds[0].revents != 0) break;  // stop

    for (size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      auto it = order[i - 2];
      Connection& c = *it;
      bool done = false;
      if (c.out.empty()) {
        ssize_t got = ::recv(c.fd, buf, sizeof buf, 0);
        if (got > 0) {
          c.in.append(buf, static_cast<size_t>(got));
          size_t end = c.in.find("\r\n\r\n");
          // Also accepts bare line feeds as line ends.
          if (end == std::string::npos) end = c.in.find("\n\n");
          // The limit applies to the head, not to bytes read after it: with a limit of 100, a
          // blank line at 80 is answered even if 500 bytes came in, while one at 120 gives 431.
          if (end != std::string::npos && end <= limits_.request_bytes) {
            c.out = Answer(std::string_view(c.in).substr(0, end), handler_);
          } else if (c.in.size() > limits_.request_bytes) {
            c.out = Frame(Plain(431, "request too large\n"), false);
          }
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
          done = true;
        }
      }
      // Tries to send at once after the answer is made; what does not fit waits for POLLOUT, and
      // `written` marks where to resume.
      if (!c.out.empty() && !done) {
        ssize_t put =
            ::send(c.fd, c.out.data() + c.written, c.out.size() - c.written, MSG_NOSIGNAL);
        if (put > 0) c.written += static_cast<size_t>(put);
        if (put < 0 && errno != EAGAIN && errno != EINTR) done = true;
        if (c.written == c.out.size()) done = true;
      }
      if (done) {
        ::close(c.fd);
        // Erasing from a list leaves the other iterators in `order` valid.
        conns.erase(it);
      }
    }

    // Accepting comes after the loop above because eviction removes connections that `order` still
    // points to.
    if (fds[1].revents & POLLIN) {
      for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0 && (errno == EMFILE || errno == ENFILE) && !conns.empty()) {
          // Out of descriptors: the oldest connection makes room.
          ::close(conns.front().fd);
          conns.pop_front();
          continue;
        }
        if (fd < 0) break;
        // At the limit the oldest connection is closed, even with its answer unfinished, so the
        // newcomer fits.
        if (conns.size() >= limits_.max_connections) {
          ::close(conns.front().fd);
          conns.pop_front();
        }
        Connection c;
        c.fd = fd;
        c.deadline = Clock::now() + limits_.request_time;
        conns.push_back(std::move(c));
      }
    }
  }
  for (Connection& c : conns) ::close(c.fd);
}

}  // namespace metrics
