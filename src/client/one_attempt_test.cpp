// Every request is one attempt: when a reused connection closes without an
// answer, the request fails and is not sent again on a new connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/api_client.h"
#include "client/http_client.h"
#include "client/testsupport/client_fixtures.h"

namespace client {
namespace {

using testsupport::LogCapture;
using testsupport::RawLog;

// A loopback HTTP/1.1 server that serves one connection at a time and follows
// a plan: request number i (counted over all connections) is answered with
// 200 and "{}", keeping the connection open, unless plan[i] says to close the
// connection instead. Requests past the plan are answered.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<bool> close_plan) : plan_(std::move(close_plan)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listen_fd_, 8), 0);
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    close(listen_fd_);
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The request line of every request received, with the number of the
  // connection (from 0) it came on.
  struct Seen {
    int connection;
    std::string line;
  };
  std::vector<Seen> Requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  // Waits until `fd` is readable; false when the server stops first.
  bool WaitReadable(int fd) const {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }

  // Reads one whole request (headers and Content-Length body) into *line;
  // false when the connection ends first.
  bool ReadRequest(int fd, std::string* buffer, std::string* line) const {
    size_t header_end;
    while ((header_end = buffer->find("\r\n\r\n")) == std::string::npos) {
      if (!ReadMore(fd, buffer)) return false;
    }
    size_t length = 0;
    const size_t cl = buffer->find("Content-Length: ");
    if (cl != std::string::npos && cl < header_end) length = std::stoul(buffer->substr(cl + 16));
    while (buffer->size() < header_end + 4 + length) {
      if (!ReadMore(fd, buffer)) return false;
    }
    *line = buffer->substr(0, buffer->find("\r\n"));
    buffer->erase(0, header_end + 4 + length);
    return true;
  }

  bool ReadMore(int fd, std::string* buffer) const {
    if (!WaitReadable(fd)) return false;
    char chunk[4096];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer->append(chunk, static_cast<size_t>(n));
    return true;
  }

  void Serve() {
    for (int connection = 0; WaitReadable(listen_fd_); ++connection) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string buffer, line;
      while (ReadRequest(fd, &buffer, &line)) {
        size_t index;
        {
          std::lock_guard<std::mutex> lock(mu_);
          index = seen_.size();
          seen_.push_back({connection, line});
        }
        if (index < plan_.size() && plan_[index]) break;  // close without an answer
        static constexpr char kAnswer[] =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
        if (write(fd, kAnswer, sizeof kAnswer - 1) < 0) break;
      }
      close(fd);
    }
  }

  const std::vector<bool> plan_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;  // guarded by mu_
};

TEST(OneAttemptTest, ClosedReusedConnectionFailsTheRequestWithoutResending) {
  for (const char* method : {"POST", "PUT"}) {
    SCOPED_TRACE(method);
    // The second request finds its (reused) connection closed.
    ScriptedServer server({false, true});
    HttpClientOptions options;
    options.url = server.Url();
    HttpClient client(options);
    HttpAnswer answer;
    ASSERT_TRUE(client.Do(method, "/x", R"({"n":1})", &answer).ok());
    EXPECT_EQ(answer.status, 200);

    const util::Status failed = client.Do(method, "/x", R"({"n":2})", &answer);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(answer.status, 0);
    EXPECT_NE(failed.message().find("connection closed without an answer"), std::string::npos)
        << failed.message();
    ASSERT_EQ(server.Requests().size(), 2u) << "the request was sent again";
    // The first two share one connection: reuse stays.
    EXPECT_EQ(server.Requests()[0].connection, server.Requests()[1].connection);

    // The next request opens a new connection and goes through.
    ASSERT_TRUE(client.Do(method, "/x", R"({"n":3})", &answer).ok());
    EXPECT_EQ(answer.status, 200);
    const auto seen = server.Requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_NE(seen[2].connection, seen[1].connection);
    EXPECT_EQ(seen[2].line, std::string(method) + " /x HTTP/1.1");
  }
}

TEST(OneAttemptTest, ApiCallsReportTheClosedConnection) {
  // Query, query (closed), update, update (closed): each failure is one
  // request on the wire.
  ScriptedServer server({false, true, false, true});
  LogCapture log;
  conf::Config config;
  conf::Server s;
  s.URL = server.Url();
  config.Servers = {s};
  auto client = APIClient::New(&config);

  util::Status err;
  client->RequestTransfers(0, &err);
  EXPECT_TRUE(err.ok()) << err.message();
  client->RequestTransfers(0, &err);
  EXPECT_FALSE(err.ok());
  EXPECT_TRUE(log.Has("Error requesting file transfer statistics: Post \"" + server.Url() +
                          "/services/rest/transfers/v1/files/stats\": connection closed",
                      "error"))
      << RawLog(log);

  EXPECT_EQ(client->UpdateFilesStatus(0, api::FileTransferStatistics{}, &err), 200);
  EXPECT_EQ(client->UpdateFilesStatus(0, api::FileTransferStatistics{}, &err), 0);
  EXPECT_NE(err.message().find("connection closed without an answer"), std::string::npos)
      << err.message();
  EXPECT_EQ(server.Requests().size(), 4u);
}

}  // namespace
}  // namespace client
