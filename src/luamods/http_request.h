// The HTTP exchange beneath the scripts' socket.http module, on libcurl.
//
// One request per call, on a handle of its own: GET, or POST with the body and
// the Content-Type "text/plain". No proxy (the environment's proxy variables are
// ignored), no redirects followed (a 3xx answer is returned as it is), no
// cookies; TLS peers are verified against the system's root certificates and
// must speak TLS 1.2 or later;
// gzip-encoded answers are accepted and decoded; only http and https URLs.
//
// Thread-safety: safe to call from several threads at once.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/status.h"

namespace scriptmod {
class ScriptStop;
}  // namespace scriptmod

namespace luamods {

using scriptmod::ScriptStop;

struct HttpAnswer {
  long status = 0;
  // Header names in lower case, in the order of their first appearance; the
  // values of a repeated header joined by "\n".
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The most an answer's body may hold, decoded.
inline constexpr size_t kHttpBodyLimit = 64 * 1024 * 1024;

// Runs one exchange with `url`; the whole exchange may take at most `limit`.
// A URL of the scheme "webhdfs" is sent as "http". Fails with the failure's
// text (bad URL, a URL holding a NUL among them; connection; TLS; time limit;
// reading the answer; a body that decodes to more than `body_limit` bytes
// fails with "response body larger than N bytes"). With a `stop`
// (luamods/script_stop.h), the exchange also ends, failing, once the stop's
// grace has passed (looked at about once a second, in curl's progress callback).
util::Result<HttpAnswer> HttpExchange(const std::string& url,
                                      const std::optional<std::string>& body,
                                      std::chrono::milliseconds limit, ScriptStop* stop = nullptr,
                                      size_t body_limit = kHttpBodyLimit);

}  // namespace luamods
