/*
 * Runs the simulator's HTTP or HTTPS listener and the connection-level behaviour around its
 * handlers: credentials, injected faults, answers sent out of step, and shutdown. Bind() must
 * succeed before Run(), which blocks until StopAndWait(), called on another thread, has stopped
 * the listener and ended idle connections. Connections are known by their (local, remote) port
 * pair, and their descriptors are found by walking the process's open files, since a plain HTTP
 * request carries none. Worker threads share the busy, out-of-step and to-be-closed tables under
 * `mu_`, while the request counters are atomics that need no lock.
 */
#include "sim_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

namespace sim {
namespace {

// Sized for four characters per started group of three bytes, plus the NUL that EVP_EncodeBlock
// writes. Four input bytes give 4 * ((4 + 2) / 3) + 1 = 9; the call returns 8, and the resize
// drops the NUL.
std::string Base64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Ports are stored in network byte order, hence ntohs. Other address families, such as Unix
// sockets, give -1, which ForEachConnection uses to skip them.
int PortOf(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  }
  return -1;
}

// Calls `fn(fd, local_port, remote_port)` for every connected TCP socket of
// this process.
template <typename Fn>
void ForEachConnection(Fn fn) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and the descriptor that this walk itself has
    // open.
    if (end == entry->d_name || *end != '\0' || fd == dirfd(dir)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    // Descriptors that are not sockets fail the first call; listening sockets have no peer and
    // fail the second. Only connected sockets remain.
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
      continue;
    }
    int local_port = PortOf(local), remote_port = PortOf(peer);
    if (local_port < 0 || remote_port < 0) continue;
    fn(static_cast<int>(fd), local_port, remote_port);
  }
  closedir(dir);
}

// The descriptor of the connection that carried `req`, or -1.
int ConnectionFd(const httplib::Request& req) {
  // A TLS request leads straight to its descriptor through its SSL object. A plain one has to be
  // matched by its port pair.
  if (req.ssl != nullptr) return SSL_get_fd(req.ssl);
  int found = -1;
  ForEachConnection([&](int fd, int local_port, int remote_port) {
    if (local_port == req.local_port && remote_port == req.remote_port) found = fd;
  });
  return found;
}

// Ends the connection that carried `req` without an answer: both directions
// are shut down, so the handler's answer goes nowhere and the worker closes
// the socket.
void DropConnection(const httplib::Request& req) {
  if (int fd = ConnectionFd(req); fd >= 0) shutdown(fd, SHUT_RDWR);
}

}  // namespace

SimServer::SimServer(ServerOptions options, FileStore* store, Clock clock)
    : options_(std::move(options)), store_(store), clock_(std::move(clock)) {
  // The value is encoded once, so that each request needs only a comparison. With a user set it is
  // never empty, because it holds at least the colon; Authorized() can therefore read empty as "no
  // authentication".
  if (!options_.user.empty()) expected_credentials_ = Base64(options_.user + ":" + options_.pass);
}

SimServer::~SimServer() = default;

// Creates the server object, configures it and registers the routes before binding, so everything
// is in place when Run() starts to accept.
util::Status SimServer::Bind() {
  if (tls()) {
    auto server =
        std::make_unique<httplib::SSLServer>(options_.tls_cert.c_str(), options_.tls_key.c_str());
    if (!server->is_valid()) {
      return util::Status::Error("cannot load the TLS certificate " + options_.tls_cert +
                                 " and key " + options_.tls_key);
    }
    http_ = std::move(server);
  } else {
    http_ = std::make_unique<httplib::Server>();
  }
  // A count of zero or less still gives one worker. The HTTP layer takes ownership of the pool
  // that the factory returns.
  int threads = options_.threads > 0 ? options_.threads : 1;
  http_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  http_->set_tcp_nodelay(true);
  // High enough that a connection is in practice not closed for the number of requests it carried;
  // the idle timeout below still applies.
  http_->set_keep_alive_max_count(1'000'000'000);
  http_->set_keep_alive_timeout(10);
  http_->set_read_timeout(options_.read_timeout_s > 0 ? options_.read_timeout_s : 30);
  http_->set_write_timeout(30);
  // 256 shifted left by 20 bits is 268,435,456 bytes, or 256 MiB.
  http_->set_payload_max_length(256u << 20);
  Routes();

  std::string host = options_.host;
  // Takes the brackets off an IPv6 host, so "[::1]" becomes "::1". The size test leaves a bare
  // "[]" as it is.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // A colon can only mean an IPv6 address here, as the port is held separately.
  if (host.find(':') != std::string::npos) http_->set_address_family(AF_INET6);
  if (options_.port == 0) {
    port_ = http_->bind_to_any_port(host);
    if (port_ <= 0) return util::Status::Error("cannot listen on " + options_.host);
  } else {
    if (!http_->bind_to_port(host, options_.port)) {
      return util::Status::Error("cannot listen on " + options_.host + ":" +
                                 std::to_string(options_.port));
    }
    port_ = options_.port;
  }
  return util::Status::Ok();
}

// The flag may be set only after the listen call has returned, because StopAndWait() takes it as
// the sign that serving is over.
void SimServer::Run() {
  http_->listen_after_bind();
  finished_ = true;
}

void SimServer::StopAndWait() {
  {
    // Set under the mutex so that a Delay() between testing the flag and going to sleep cannot
    // miss the notification.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  // Until Run() has returned: stop accepting (once Run() is listening), and
  // let every worker waiting for a next request on a kept-alive connection
  // see the end of input. Connections that carry a request are left alone:
  // the HTTP layer writes no answer on a socket whose input has ended.
  bool stopped = false;
  // Polls because Run() may not be listening yet, and because a connection that is busy in one
  // round can turn idle in a later one and must then be ended too.
  while (!finished_) {
    if (!stopped && http_->is_running()) {
      http_->stop();
      stopped = true;
    }
    EndIdleConnections();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The table is a multiset, so the same port pair can be entered more than once. Erasing through
// the iterator removes one entry, where erasing by key would remove them all. Clearing a pair that
// is not there does nothing.
void SimServer::MarkBusy(const httplib::Request& req, bool busy) {
  std::lock_guard<std::mutex> lock(mu_);
  if (busy) {
    busy_.insert({req.local_port, req.remote_port});
  } else if (auto it = busy_.find({req.local_port, req.remote_port}); it != busy_.end()) {
    busy_.erase(it);
  }
}

void SimServer::EndIdleConnections() const {
  // Works on a copy, so that the mutex is not held during the walk over the descriptors.
  std::multiset<std::pair<int, int>> busy;
  {
    std::lock_guard<std::mutex> lock(mu_);
    busy = busy_;
  }
  ForEachConnection([&](int fd, int local_port, int remote_port) {
    // The local port limits this to connections accepted by this server; other sockets of the
    // process are left alone. Only reading is shut down.
    if (local_port == port_ && !busy.count({local_port, remote_port})) shutdown(fd, SHUT_RD);
  });
}

// Matches the scheme without regard to case and ignores spaces around the token. For user "u" and
// password "p", "BASIC  dTpw " is accepted: the token is cut to "dTpw", the base64 of "u:p".
bool SimServer::Authorized(const httplib::Request& req) const {
  if (expected_credentials_.empty()) return true;
  std::string value = req.get_header_value("Authorization");
  constexpr char kScheme[] = "basic ";
  // sizeof counts the terminating NUL, so the prefix is 7 - 1 = 6 characters long, including its
  // space.
  if (value.size() < sizeof kScheme - 1) return false;
  for (size_t i = 0; i + 1 < sizeof kScheme; ++i) {
    if (std::tolower(static_cast<unsigned char>(value[i])) != kScheme[i]) return false;
  }
  size_t start = value.find_first_not_of(' ', sizeof kScheme - 1);
  if (start == std::string::npos) return false;
  std::string token = value.substr(start);
  while (!token.empty() && token.back() == ' ') token.pop_back();
  // The lengths must be equal before the comparison, which reads that many bytes from both sides.
  // CRYPTO_memcmp takes the same time wherever the first difference lies.
  return token.size() == expected_credentials_.size() &&
         CRYPTO_memcmp(token.data(), expected_credentials_.data(), token.size()) == 0;
}

void SimServer::Delay(int64_t ms) {
  if (ms <= 0) return;
  std::unique_lock<std::mutex> lock(mu_);
  // The wait releases the mutex, so other requests go on meanwhile. Once `stopping_` is set, later
  // calls return at once.
  stop_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

void SimServer::Send(httplib::Response& res, int status, std::string body) const {
  res.status = status;
  // The HTTP layer compresses answers only of the exact type
  // "application/json"; with a charset parameter it leaves them alone.
  res.set_content(std::move(body),
                  options_.compress ? "application/json" : "application/json; charset=utf-8");
}

// The fault is counted and its delay served before the action is looked at, so any action can be
// combined with a delay. A false result means that `res` is still untouched.
bool SimServer::ApplyFault(const Fault& fault, const httplib::Request& req,
                           httplib::Response& res) {
  ++counters_.faults_applied;
  Delay(fault.delay_ms);
  switch (fault.action) {
    case FaultAction::kDelayOnly:
      return false;
    case FaultAction::kStatus:
      for (const auto& [name, value] : fault.headers) res.set_header(name, value);
      Send(res, fault.status, fault.body);
      return true;
    case FaultAction::kMalformed:
      Send(res, 200, kMalformedBody);
      return true;
    case FaultAction::kClose:
      DropConnection(req);
      res.status = 500;
      return true;
    case FaultAction::kDesync:
      Send(res, 400, "");
      Desync(req);
      return true;
  }
  return false;
}

// Port pairs return with new connections, so the socket's inode number is what tells an old
// connection from a new one.
uint64_t SimServer::SocketOf(const httplib::Request& req) const {
  const int fd = ConnectionFd(req);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_ino);
}

void SimServer::Desync(const httplib::Request& req) {
  // Seeds the exchange: the next AnswerOutOfStep() call on this connection sends this 414 and
  // holds back the answer it was given. The socket is looked up before locking, since that can
  // walk all descriptors.
  HeldAnswer first{SocketOf(req), 414, "", "text/plain"};
  std::lock_guard<std::mutex> lock(mu_);
  out_of_step_[{req.local_port, req.remote_port}] = std::move(first);
}

bool SimServer::AnswerOutOfStep(const httplib::Request& req, httplib::Response& res) {
  const std::pair<int, int> key{req.local_port, req.remote_port};
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Lets ordinary connections leave early, without the cost of finding their socket.
    if (!out_of_step_.count(key)) return false;
  }
  const uint64_t socket = SocketOf(req);
  std::lock_guard<std::mutex> lock(mu_);
  // Looked up again because the mutex was released while the socket was being found, and the entry
  // may have changed.
  auto it = out_of_step_.find(key);
  if (it == out_of_step_.end()) return false;
  if (it->second.socket != socket) {  // a new connection on the same ports
    out_of_step_.erase(it);
    return false;
  }
  // With a 414 held and a 200 in `res`, the client gets the 414 and the 200 waits for the next
  // request, so the connection stays one answer behind. Only status, body and content type are
  // exchanged; other headers stay with the current answer.
  HeldAnswer now{socket, res.status, res.body, res.get_header_value("Content-Type")};
  HeldAnswer before = std::exchange(it->second, std::move(now));
  res.status = before.status;
  res.body = std::move(before.body);
  res.headers.erase("Content-Type");
  // Never empty: an answer without a type is one of the HTTP layer's own,
  // which closes its connection.
  res.set_header("Content-Type", before.content_type.empty() ? "text/plain" : before.content_type);
  return true;
}

void SimServer::CloseAfterLayerError(const httplib::Request& req, httplib::Response& res) {
  // The handlers give every answer a type; the HTTP layer's own have none.
  if (res.has_header("Content-Type")) return;
  res.set_header("Connection", "close");
  std::lock_guard<std::mutex> lock(mu_);
  close_after_.insert({req.local_port, req.remote_port});
}

void SimServer::EndIfClosing(const httplib::Request& req) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Erasing tests and clears the mark in one step, so a later connection on the same ports does
    // not inherit it.
    if (close_after_.erase({req.local_port, req.remote_port}) == 0) return;
  }
  // The answer is out: ending the input makes the worker see the end of the
  // connection instead of a next request, and close it. (Before the answer,
  // the HTTP layer would take the ended input for a dead peer and not answer.)
  if (int fd = ConnectionFd(req); fd >= 0) shutdown(fd, SHUT_RD);
}

void SimServer::Answered(const httplib::Request& req, httplib::Response& res, BodyLog* log,
                         BodyLog::Entry entry) {
  // The swap has to come before the append, so that the logged note can name the status really
  // sent. An existing note is kept, with "; " between the two.
  if (AnswerOutOfStep(req, res)) {
    entry.note += std::string(entry.note.empty() ? "" : "; ") + "out of step: answered " +
                  std::to_string(res.status) + " (the answer before)";
  }
  log->Append(std::move(entry));
}

// Names are lowercased so that lookups do not depend on the client's spelling; of headers with the
// same name, the last one read wins. The map is built locally and the mutex taken just to store
// it.
void SimServer::RememberHeaders(const httplib::Request& req,
                                std::map<std::string, std::string>* into) {
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : req.headers) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Credentials are never kept: only their scheme shows.
    if (lower == "authorization") {
      headers[lower] = value.substr(0, value.find(' ')) + " ****";
    } else if (lower != "remote_addr" && lower != "remote_port" && lower != "local_addr" &&
               lower != "local_port") {
      headers[lower] = value;
    }
  }
  // A header name cannot contain a colon, so these two keys cannot clash with a real header.
  headers[":method"] = req.method;
  headers[":version"] = req.version;
  std::lock_guard<std::mutex> lock(mu_);
  *into = std::move(headers);
}

nlohmann::json SimServer::StateJson(bool with_files) const {
  nlohmann::json state = store_->StateJson(with_files);
  // Each counter is read on its own, so under load the figures need not belong to one single
  // moment.
  state["requests"] = {{"queries", counters_.queries.load()},
                       {"queries_ok", counters_.queries_ok.load()},
                       {"updates", counters_.updates.load()},
                       {"updates_ok", counters_.updates_ok.load()},
                       {"auth_failures", counters_.auth_failures.load()},
                       {"bad_requests", counters_.bad_requests.load()},
                       {"faults_applied", counters_.faults_applied.load()},
                       {"control", counters_.control_requests.load()}};
  state["faults_pending"] = faults_.ToJson();
  state["queries_received"] = queries_.size();
  state["updates_received"] = updates_.size();
  // Locked only now, after the store, the fault plan and the logs have been read, so `mu_` is not
  // held during those calls.
  std::lock_guard<std::mutex> lock(mu_);
  state["last_query_headers"] = query_headers_;
  state["last_update_headers"] = update_headers_;
  return state;
}

}  // namespace sim
