// HttpListener: a small HTTP/1.1 server on one thread for the metrics and
// health endpoints. Our own, not cpp-httplib's server: that one gives each
// connection a pool thread and has no deadline for a whole request, so a few
// idle connections take every thread. One poll() loop serves every
// connection, so no client, however slow, holds anything but its own slot:
//   - a request must arrive whole (request line and headers) within
//     `request_time` of the connection's accept, in at most `request_bytes`;
//   - every answer closes the connection (no keep-alive), and must be taken
//     by the client within the same deadline;
//   - at most `max_connections` are open; one more evicts the oldest;
//   - when the process has no descriptor left, the oldest connection makes
//     room; with none open, a descriptor kept back for this takes one
//     connection, which is answered 503 whatever it asks; while that one is
//     open too, the listening socket is left alone for 100 ms at a time
//     instead of being polled in a busy loop.
// Only GET and HEAD; request bodies are not read.
//
// Thread-safety: Start and the destructor on one thread; the handler runs on
// the listener's own thread, one request at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "metrics/listen_address.h"
#include "util/status.h"

namespace metrics {

struct HttpAnswer {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};

struct HttpLimits {
  size_t max_connections = 512;
  size_t request_bytes = 8192;
  std::chrono::milliseconds request_time{5000};
};

class HttpListener {
 public:
  // Maps a path (without query) of a GET or HEAD to its answer.
  using Handler = std::function<HttpAnswer(std::string_view path)>;

  // Binds and listens on `where`, then serves on a thread of its own until
  // destroyed. An error when the socket cannot be made, bound or listened on
  // (the text is the system's, such as "Address already in use").
  static util::Result<std::unique_ptr<HttpListener>> Start(const ListenAddress& where,
                                                           Handler handler, HttpLimits limits = {});
  // Stops serving, closes every connection and joins the thread.
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // The port bound (useful when 0 was asked for).
  uint16_t port() const { return port_; }

 private:
  HttpListener(int listen_fd, int wake_fd, int spare_fd, uint16_t port, Handler handler,
               HttpLimits limits);
  void Serve();

  const int listen_fd_;
  const int wake_fd_;   // eventfd: written by the destructor to end Serve
  const int spare_fd_;  // taken over by Serve, which closes it
  const uint16_t port_;
  const Handler handler_;
  const HttpLimits limits_;
  std::thread thread_;
};

}  // namespace metrics
