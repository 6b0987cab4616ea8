#include "luamods/http_request.h"

#include <curl/curl.h>

#include <netdb.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <mutex>
#include <string_view>

#include "luamods/name_lookup.h"
#include "luamods/script_stop.h"
#include "luamods/socket_stream.h"
#include "util/text.h"
#include "util/tls_text.h"

namespace luamods {
namespace {

// Serves both owning pointers below; the overload is picked by the pointer's type.
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Collects the header lines of the last answer (an interim 1xx answer's lines
// are dropped when the next status line arrives).
class HeaderCollector {
 public:
  void Line(std::string_view line) {
    // Clearing the vector would leave last_ dangling, so both are reset together.
    if (line.starts_with("HTTP/")) {
      headers_.clear();
      last_ = nullptr;
      return;
    }
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      // An obsolete folded continuation of the previous value.
      std::string_view more = Trim(line);
      if (last_ != nullptr && !more.empty()) {
        last_->append(" ");
        last_->append(more);
      }
      return;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;  // the empty line ending the block, or noise
    std::string name = util::ToLowerAscii(Trim(line.substr(0, colon)));
    std::string_view value = Trim(line.substr(colon + 1));
    // A repeated name keeps its first position: "Set-Cookie: a" and later "set-cookie: b" give one
    // entry with the value "a\nb".
    for (auto& [n, v] : headers_) {
      if (n == name) {
        v.append("\n");
        v.append(value);
        last_ = &v;
        return;
      }
    }
    headers_.emplace_back(std::move(name), std::string(value));
    // Taken anew after each insertion, because growing the vector moves the strings.
    last_ = &headers_.back().second;
  }

  std::vector<std::pair<std::string, std::string>> Take() { return std::move(headers_); }

 private:
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string* last_ = nullptr;
};

struct BodySink {
  std::string* body;
  size_t limit;
  bool over = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  size_t n = size * count;
  // The body never exceeds the limit, so the subtraction cannot wrap. With a limit of 10 and 8
  // bytes held, a chunk of 3 is refused whole, since 3 > 2.
  if (n > sink->limit - sink->body->size()) {
    sink->over = true;
    return 0;  // curl ends the transfer with a write error
  }
  sink->body->append(data, n);
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<ScriptStop*>(user)->Over() ? 1 : 0;
}

// Must report every byte as consumed, even for ignored lines, or curl fails the transfer.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  static_cast<HeaderCollector*>(user)->Line(std::string_view(data, size * count));
  return size * count;
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The host and port of `url` when the host is a name to look up; none for
// a numeric address or a URL that curl will refuse itself.
std::optional<std::pair<std::string, std::string>> NameToLookUp(const std::string& url) {
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* host = nullptr;
  char* port = nullptr;
  std::optional<std::pair<std::string, std::string>> result;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK &&
      host[0] != '[' && !IsNumericHost(host)) {
    result.emplace(host, port);
  }
  curl_free(host);
  curl_free(port);
  return result;
}

// Looks the URL's host name up ourselves (luamods/name_lookup.h), within
// `limit` and watching `stop`, and hands curl the addresses, so that curl
// does not wait on the resolver past the exchange's limit or the stop. Sets
// `*resolve` (curl's "host:port:address,..." entry), or fails with curl's
// texts for an unknown host and a lookup out of time.
util::Status ResolveForCurl(const std::string& url, std::chrono::milliseconds limit,
                            ScriptStop* stop, std::unique_ptr<curl_slist, CurlDeleter>* resolve) {
  std::optional<std::pair<std::string, std::string>> name = NameToLookUp(url);
  if (!name) return util::Status::Ok();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  LookupResult found = LookUp(name->first.c_str(), nullptr, hints, stop,
                              std::chrono::steady_clock::now() + limit);
  switch (found.status) {
    case LookupResult::kStopped:
      return util::Status::Error(kStoppedText);
    case LookupResult::kTimedOut:
      return util::Status::Error("Resolving timed out after " + std::to_string(limit.count()) +
                                 " milliseconds");
    case LookupResult::kFailed:
      return util::Status::Error("Could not resolve host: " + name->first);
    case LookupResult::kFound:
      break;
  }
  std::string entry = name->first + ":" + name->second + ":";
  bool first = true;
  for (addrinfo* a = found.addresses.get(); a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN + 1];
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) {
      continue;
    }
    if (!first) entry += ",";
    first = false;
    entry += a->ai_family == AF_INET6 ? "[" + std::string(text) + "]" : std::string(text);
  }
  if (first) return util::Status::Error("Could not resolve host: " + name->first);
  curl_slist* list = curl_slist_append(nullptr, entry.c_str());
  if (list == nullptr) return util::Status::Error("out of memory");
  resolve->reset(list);
  return util::Status::Ok();
}

}  // namespace

util::Result<HttpAnswer> HttpExchange(const std::string& url,
                                      const std::optional<std::string>& body,
                                      std::chrono::milliseconds limit, ScriptStop* stop,
                                      size_t body_limit) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  // libcurl reads the URL up to its first NUL: a URL holding one would be
  // sent cut short.
  if (url.find('\0') != std::string::npos) {
    return util::Result<HttpAnswer>::Error(curl_easy_strerror(CURLE_URL_MALFORMAT));
  }
  std::string target = url;
  if (util::StartsWithIgnoreCase(target, "webhdfs:")) target.replace(0, 7, "http");

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return util::Result<HttpAnswer>::Error("cannot make an HTTP client");
  CURL* c = curl.get();
  char error[CURL_ERROR_SIZE] = "";
  HttpAnswer answer;
  HeaderCollector headers;
  std::unique_ptr<curl_slist, CurlDeleter> fields;

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_URL, target.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  const auto began = std::chrono::steady_clock::now();
  std::unique_ptr<curl_slist, CurlDeleter> resolve;
  if (util::Status s = ResolveForCurl(target, limit, stop, &resolve); !s.ok()) {
    return util::Result<HttpAnswer>::Error(s.message());
  }
  if (resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
  // What the lookup left of the limit (at least a millisecond: 0 is none).
  const auto left = std::max<std::chrono::milliseconds::rep>(
      1, (limit - std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - began))
             .count());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // no proxy, whatever the environment says
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  BodySink sink{&answer.body, body_limit};
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (stop != nullptr) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, stop);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &headers);
  if (body) {
    // "Expect:" keeps curl from waiting for a 100 answer before a large body.
    for (const char* field : {"Content-Type: text/plain", "Expect:"}) {
      curl_slist* more = curl_slist_append(fields.get(), field);
      if (more == nullptr) return util::Result<HttpAnswer>::Error("out of memory");
      fields.release();
      fields.reset(more);
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, fields.get());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
  }

  CURLcode rc = curl_easy_perform(c);
  if (sink.over) {
    return util::Result<HttpAnswer>::Error("response body larger than " +
                                           std::to_string(body_limit) + " bytes");
  }
  if (rc != CURLE_OK) {
    std::string text = error[0] != '\0' ? error : curl_easy_strerror(rc);
    if (rc == CURLE_SSL_CONNECT_ERROR) text = util::TlsVersionError(text).value_or(text);
    return util::Result<HttpAnswer>::Error(text);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.headers = headers.Take();
  return answer;
}

}  // namespace luamods
