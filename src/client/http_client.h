// One transfer server's HTTP client over libcurl: base URL, TLS trust,
// proxy, basic authentication, cookies, connection reuse and its own debug
// log. Each request is one attempt: no retries and no redirects.
//
// Thread-safety: Do may be called from several threads at once. Each call
// takes an idle easy handle of this client (or makes one), so a handle and its
// open connection are used by one thread at a time and reused by later calls;
// cookies, DNS answers and TLS sessions are shared between the handles under
// locks. The destructor must not run while a call is in progress.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace client {

struct HttpClientOptions {
  std::string url;  // the server's URL; trailing "/" are removed
  // Basic authentication is sent only when `credentials` is set.
  bool credentials = false;
  std::string user;
  std::string password;
  bool insecure = false;  // skip TLS certificate verification
  std::vector<std::string> root_certificate_paths;
  std::string proxy;   // empty: no proxy, whatever the environment says
  bool debug = false;  // request and answer dumps on the client's log
  // Tests only: a PEM file that stands in for the system's roots.
  std::string system_roots_for_testing;
};

struct HttpAnswer {
  int64_t status = 0;       // 0 when no answer arrived
  std::string status_line;  // "503 Service Unavailable"
  std::string body;         // the whole body, decoded when compressed
};

// Limits that keep a hung or hostile server from holding a caller forever.
inline constexpr long kConnectTimeoutSeconds = 10;
inline constexpr long kRequestTimeoutSeconds = 60;
inline constexpr int64_t kMaxAnswerBytes = int64_t{256} << 20;

class HttpClient {
 public:
  // Reads the root certificate files and checks the proxy; problems are
  // reported on the client's log ("ERROR ...") and the client goes on
  // without that certificate or proxy.
  explicit HttpClient(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `body` (JSON) with `method` ("POST" or "PUT") to the base URL
  // followed by `path`. Fills *answer with what arrived (also on some errors:
  // a refused redirect keeps its status). Errors read like
  // `Post "http://host/path": <reason>`; a redirect answer ends in
  // "auto redirect is disabled".
  util::Status Do(std::string_view method, std::string_view path, const std::string& body,
                  HttpAnswer* answer);

  const std::string& base_url() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace client
