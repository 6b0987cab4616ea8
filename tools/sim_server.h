// SimServer: the HTTP(S) face of the transfer-server simulator.
//
// The transfer API:
//   POST /services/rest/transfers/v1/files/stats  ApiFilter -> ApiResponse
//   PUT  /services/rest/transfers/v1/files        FileTransferStatistics -> {"applied","unknown"}
// The control API for tests (JSON answers):
//   GET    /sim/state[?files=0]   totals, counts per status, counters, files with history
//   GET    /sim/updates[?since=N] every update body received, in order, verbatim
//   GET    /sim/queries[?since=N] every query body received, in order, verbatim
//   POST   /sim/faults            add faults (see sim_faults.h); GET lists, DELETE clears
//   POST   /sim/files             add files: {"count": N, "ended_ago": S, "spread": S}
//                                 or {"dir": "..."} or {"files": [records...]}
// With a user configured every path asks for HTTP basic authentication.
// An answer that the HTTP layer makes itself (a request it could not read in
// time or at all, an unknown path) closes its connection ("Connection:
// close"): after a failed read the framing of what follows is unknown.
// Bodies are read whatever their Content-Type, except that the HTTP layer
// refuses form-encoded (application/x-www-form-urlencoded) bodies over 8 KiB.
//
// Thread-safety: Run() on one thread; StopAndWait() and the accessors from
// any other. Handlers run on a pool of worker threads; keep-alive connections
// are served one request after another on one worker.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>

#include "sim_faults.h"
#include "sim_files.h"
#include "sim_log.h"
#include "sim_store.h"
#include "sim_time.h"
#include "util/status.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace sim {

inline constexpr char kQueryPath[] = "/services/rest/transfers/v1/files/stats";
inline constexpr char kUpdatePath[] = "/services/rest/transfers/v1/files";

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;          // 0: any free port
  std::string tls_cert;  // PEM files; both set: HTTPS
  std::string tls_key;
  std::string user;  // set: basic authentication required
  std::string pass;
  int threads = 32;          // worker threads (one per open connection at a time)
  int read_timeout_s = 30;   // a request (line, headers, body) stalled this long fails
  bool compress = false;     // gzip answers for clients that accept it
  bool verbose = false;      // one line per request on standard error
  int64_t ended_ago_s = 60;  // default age of files added at run time
  GenOptions gen;
};

class SimServer {
 public:
  SimServer(ServerOptions options, FileStore* store, Clock clock);
  ~SimServer();
  SimServer(const SimServer&) = delete;
  SimServer& operator=(const SimServer&) = delete;

  // Binds and listens. Fails on a bad TLS key pair or address.
  util::Status Bind();
  // The bound port. REQUIRES: Bind() succeeded.
  int port() const { return port_; }
  bool tls() const { return !options_.tls_cert.empty(); }

  // Serves until StopAndWait(). REQUIRES: Bind() succeeded; called once.
  void Run();
  // Stops accepting, lets answers in progress finish, ends idle keep-alive
  // connections, cuts delays short, and returns once Run() has returned.
  // REQUIRES: Run() has been called, or is being called, on another thread.
  void StopAndWait();

  // The whole state: the store's, the request counters and the fault plan.
  nlohmann::json StateJson(bool with_files) const;

 private:
  struct Counters {
    std::atomic<int64_t> queries{0};
    std::atomic<int64_t> queries_ok{0};
    std::atomic<int64_t> updates{0};
    std::atomic<int64_t> updates_ok{0};
    std::atomic<int64_t> auth_failures{0};
    std::atomic<int64_t> bad_requests{0};
    std::atomic<int64_t> faults_applied{0};
    std::atomic<int64_t> control_requests{0};
  };

  void Routes();
  bool Authorized(const httplib::Request& req) const;
  // Applies `fault`; returns true when it answered (or closed) the request.
  bool ApplyFault(const Fault& fault, const httplib::Request& req, httplib::Response& res);
  // Sleeps `ms`, cut short by StopAndWait().
  void Delay(int64_t ms);
  void Send(httplib::Response& res, int status, std::string body) const;
  void RememberHeaders(const httplib::Request& req, std::map<std::string, std::string>* into);
  // Marks the connection of `req` as carrying a request (or no longer).
  void MarkBusy(const httplib::Request& req, bool busy);
  // Shuts the reading side of every connection that carries no request, so
  // that workers waiting for a next request on it stop waiting.
  void EndIdleConnections() const;

  // Identifies the connection of `req` across requests: its ports and its
  // socket's inode (ports come back with new connections); 0 when unknown.
  uint64_t SocketOf(const httplib::Request& req) const;
  // Puts the connection of `req` out of step (the "desync" fault).
  void Desync(const httplib::Request& req);
  // On a connection out of step, swaps the answer in `res` with the one held
  // back from the request before; returns true when it did.
  bool AnswerOutOfStep(const httplib::Request& req, httplib::Response& res);
  // Makes the connection of an answer of the HTTP layer close (above): marks
  // it, and EndIfClosing, once the answer is written, ends its input.
  void CloseAfterLayerError(const httplib::Request& req, httplib::Response& res);
  void EndIfClosing(const httplib::Request& req);
  // Records `entry` in `log` after the out-of-step swap, if any.
  void Answered(const httplib::Request& req, httplib::Response& res, BodyLog* log,
                BodyLog::Entry entry);

  void HandleQuery(const httplib::Request& req, httplib::Response& res);
  void HandleUpdate(const httplib::Request& req, httplib::Response& res);
  void HandleAddFiles(const httplib::Request& req, httplib::Response& res);
  void HandleFaults(const httplib::Request& req, httplib::Response& res);

  // Constant after construction.
  const ServerOptions options_;
  FileStore* const store_;
  const Clock clock_;
  std::string expected_credentials_;  // base64 of "user:pass"; empty: no authentication

  std::unique_ptr<httplib::Server> http_;
  int port_ = 0;
  FaultPlan faults_;
  BodyLog queries_;
  BodyLog updates_;
  Counters counters_;
  std::atomic<bool> finished_{false};  // Run() has returned

  mutable std::mutex mu_;
  std::condition_variable stop_cv_;                    // wakes delays
  bool stopping_ = false;                              // guarded by mu_
  std::map<std::string, std::string> query_headers_;   // guarded by mu_
  std::map<std::string, std::string> update_headers_;  // guarded by mu_
  std::multiset<std::pair<int, int>> busy_;            // (local, remote port); guarded by mu_
  // Connections out of step: (local, remote port) -> the socket and the
  // answer held back for the next request on it. Guarded by mu_.
  struct HeldAnswer {
    uint64_t socket = 0;
    int status = 0;
    std::string body;
    std::string content_type;
  };
  std::map<std::pair<int, int>, HeldAnswer> out_of_step_;
  std::set<std::pair<int, int>> close_after_;  // (local, remote port); guarded by mu_
};

}  // namespace sim
