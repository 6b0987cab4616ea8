// One transfer server's HTTP client over libcurl: base URL, TLS trust,
// proxy, basic authentication, cookies, connection reuse and its own debug
// log. Each request is one attempt: no retries and no redirects. In
// particular a request is never sent again when a reused connection closes
// without an answer: that is a failed request. A connection is reused only
// after an exchange that ended with a 2xx answer; after a transport error or
// any other status it is closed, so a connection whose framing a server has
// lost is never used again. TLS, to the server and to an
// HTTPS proxy, is version 1.2 or later; an older peer fails the request with
// an error that names the versions.
//
// Thread-safety: Do may be called from several threads at once. Each call
// takes an idle easy handle of this client (or makes one), so a handle and its
// open connection are used by one thread at a time and reused by later calls;
// cookies, DNS answers and TLS sessions are shared between the handles under
// locks. The destructor must not run while a call is in progress.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace client {

// Limits that keep a hung or hostile server from holding a caller forever or
// from filling the memory: the default cap on an answer's body (after
// decompression) and the cap on its header lines.
//
// A dead route shows within seconds, not at the end of the whole request's
// time-out: a connection that is not set up within kConnectTimeoutSeconds
// fails the request, and so does data sent on an open connection that the
// peer has not acknowledged for kUnacknowledgedTimeoutSeconds (TCP's user
// time-out: a slow server that has received the request is not affected,
// only a peer that no longer receives, as behind a partition or a dead
// router). With a lost packet retransmitted after 1 s and 3 s, five seconds
// still let a connect through a lossy link.
inline constexpr long kConnectTimeoutSeconds = 5;
inline constexpr long kUnacknowledgedTimeoutSeconds = 10;
inline constexpr long kRequestTimeoutSeconds = 60;
inline constexpr int64_t kMaxAnswerBytes = int64_t{8} << 20;
inline constexpr int64_t kMaxHeaderBytes = int64_t{256} << 10;

struct HttpClientOptions {
  std::string url;  // the server's URL; trailing "/" are removed
  // Basic authentication is sent only when `credentials` is set.
  bool credentials = false;
  std::string user;
  std::string password;
  bool insecure = false;  // skip TLS certificate verification
  std::vector<std::string> root_certificate_paths;
  // The PEM file that stands for the system's trusted roots when no root
  // certificate file above can be read; empty: the system's own.
  std::string system_roots_path;
  // Empty: no proxy, whatever the environment says. A value that is not an
  // absolute URL is reported on the client's log and no proxy is used; a URL
  // of a scheme that cannot carry the requests (not http, https, socks4,
  // socks4a, socks5 or socks5h) is reported and makes every request fail:
  // a configured proxy is never bypassed.
  std::string proxy;
  bool debug = false;  // request and answer dumps on the client's log
  // An answer whose body (after decompression) is longer fails the request.
  int64_t max_answer_bytes = kMaxAnswerBytes;
};

struct HttpAnswer {
  int64_t status = 0;       // 0 when no answer arrived
  std::string status_line;  // "503 Service Unavailable"
  std::string body;         // the whole body, decoded when compressed
};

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
  // "auto redirect is disabled". An answer over the size caps and a failed
  // allocation are errors of this request.
  // `abort` (optional) is asked about once a second or more often while the
  // request runs; when it returns true the request ends at once with an error.
  util::Status Do(std::string_view method, std::string_view path, const std::string& body,
                  HttpAnswer* answer, const std::function<bool()>& abort = nullptr);

  const std::string& base_url() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace client
