#include "client/http_client.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <new>

#include "client/cert_pool.h"
#include "client/proxy_url.h"
#include "client/request_log.h"
#include "conf/config.h"
#include "util/mutex.h"
#include "util/text.h"
#include "util/tls_text.h"

namespace client {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string TrimTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// "POST" -> "Post", as transport errors name the method.
std::string MethodTitle(std::string_view method) {
  if (method.empty()) return "";
  return method[0] + util::ToLowerAscii(method.substr(1));
}

std::string StandardReason(int64_t code) {
  switch (code) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// An easy handle and its error buffer.
struct Easy {
  CURL* curl = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  ~Easy() {
    if (curl) curl_easy_cleanup(curl);
  }
};

// Sets TCP's user time-out on every socket that libcurl opens (see
// kUnacknowledgedTimeoutSeconds). A socket that refuses it still serves.
int OnSocketOpened(void*, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) {
    const unsigned int ms = static_cast<unsigned int>(kUnacknowledgedTimeoutSeconds) * 1000;
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
  }
  return CURL_SOCKOPT_OK;
}

bool IsRedirect(int64_t code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

}  // namespace

struct HttpClient::Impl {
  // Constant after construction.
  HttpClientOptions options;
  std::string base_url;
  ClientLogger log{std::string(kClientLogPrefix), RequestLogWriter(std::string(kClientLogSource))};
  RootPool roots;
  std::string proxy;        // the checked proxy, or empty
  std::string proxy_error;  // set: a proxy that cannot be used fails every request
  std::string user_agent;
  curl_slist* headers = nullptr;
  CURLSH* share = nullptr;

  // One lock per kind of shared data (cookies, DNS, TLS sessions).
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

  util::Mutex idle_mu;
  std::vector<std::unique_ptr<Easy>> idle GUARDED_BY(idle_mu);

  ~Impl() {
    idle.clear();  // every easy handle leaves the share before it goes
    if (share) curl_share_cleanup(share);
    if (headers) curl_slist_free_all(headers);
  }

  // The pool exists but trusts nothing, and verification is on.
  bool TrustsNothing() const { return roots.exists && roots.count == 0 && !options.insecure; }

  std::unique_ptr<Easy> Acquire() EXCLUDES(idle_mu);
  void Release(std::unique_ptr<Easy> easy) EXCLUDES(idle_mu);
  bool Configure(Easy* easy);
};

namespace {

// The state of one request, seen by the libcurl callbacks.
struct Call {
  HttpClient::Impl* impl = nullptr;
  const std::string* request_body = nullptr;
  std::string* body = nullptr;
  HeaderList headers;
  std::string protocol;
  std::string reason;
  int64_t max_body = 0;
  int64_t header_bytes = 0;
  size_t sent = 0;              // request body bytes handed to libcurl
  bool sending_began = false;   // the read callback has been asked for the body
  bool rewind_refused = false;  // libcurl wanted to send the request again
  bool too_large = false;
  bool headers_too_large = false;
  bool out_of_memory = false;
  const std::function<bool()>* abort = nullptr;  // set: asked by OnProgress
};

void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  auto* impl = static_cast<HttpClient::Impl*>(user);
  if (data >= 0 && data < CURL_LOCK_DATA_LAST) impl->share_locks[data].lock();
}

void UnlockShare(CURL*, curl_lock_data data, void* user) {
  auto* impl = static_cast<HttpClient::Impl*>(user);
  if (data >= 0 && data < CURL_LOCK_DATA_LAST) impl->share_locks[data].unlock();
}

// The callbacks below run inside libcurl's C frames: no exception may leave
// them. Returning a short count makes libcurl end the transfer with an error.

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* call = static_cast<Call*>(user);
  const size_t n = size * count;
  if (static_cast<int64_t>(call->body->size() + n) > call->max_body) {
    call->too_large = true;
    return 0;
  }
  try {
    call->body->append(data, n);
  } catch (const std::bad_alloc&) {
    call->out_of_memory = true;
    return 0;
  }
  return n;
}

// Hands the request body to libcurl.
size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
  auto* call = static_cast<Call*>(user);
  call->sending_began = true;
  const std::string& body = *call->request_body;
  const size_t n = std::min(size * count, body.size() - call->sent);
  memcpy(buffer, body.data() + call->sent, n);
  call->sent += n;
  return n;
}

// libcurl asks to rewind the body when it wants to send the request again,
// which it does on its own when a reused connection closes without an answer.
// Every request is one attempt: once the body has been asked for, refuse.
int OnSeek(void* user, curl_off_t offset, int origin) {
  auto* call = static_cast<Call*>(user);
  if (!call->sending_began && offset == 0 && origin == SEEK_SET) return CURL_SEEKFUNC_OK;
  call->rewind_refused = true;
  return CURL_SEEKFUNC_FAIL;
}

// Keeps one header line of the answer: its status line or a header.
void KeepHeader(Call* call, std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer (after "100 Continue" or a proxy's CONNECT): start over.
    call->headers.clear();
    const size_t sp = line.find(' ');
    call->protocol = std::string(line.substr(0, sp));
    call->reason.clear();
    if (sp != std::string_view::npos) {
      const size_t sp2 = line.find(' ', sp + 1);
      if (sp2 != std::string_view::npos) call->reason = std::string(line.substr(sp2 + 1));
    }
    return;
  }
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    call->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* call = static_cast<Call*>(user);
  const size_t n = size * count;
  call->header_bytes += static_cast<int64_t>(n);
  if (call->header_bytes > kMaxHeaderBytes) {
    call->headers_too_large = true;
    return 0;
  }
  try {
    KeepHeader(call, std::string_view(data, n));
  } catch (const std::bad_alloc&) {
    call->out_of_memory = true;
    return 0;
  }
  return n;
}

// A non-zero return ends the transfer with CURLE_ABORTED_BY_CALLBACK.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* call = static_cast<Call*>(user);
  return (*call->abort)() ? 1 : 0;
}

int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto* call = static_cast<Call*>(user);
  if (type != CURLINFO_HEADER_OUT || call == nullptr || !ClientLogger::Enabled()) return 0;
  const std::string_view block(data, size);
  // A proxy's CONNECT carries no body.
  const std::string_view body =
      block.starts_with("CONNECT ") ? std::string_view() : std::string_view(*call->request_body);
  try {
    call->impl->log.Log(FormatRequestDump(block, body));
  } catch (const std::bad_alloc&) {
    // The dump is lost; the request goes on.
  }
  return 0;
}

}  // namespace

bool HttpClient::Impl::Configure(Easy* easy) {
  CURL* c = easy->curl;
  bool ok = true;
  auto set = [&](CURLoption opt, auto value) {
    ok = ok && curl_easy_setopt(c, opt, value) == CURLE_OK;
  };
  set(CURLOPT_ERRORBUFFER, easy->error);
  set(CURLOPT_SHARE, share);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_NOPROGRESS, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // TLS 1.0 and 1.1 are deprecated: neither the server nor an HTTPS proxy may
  // use them.
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_COOKIEFILE, "");  // the cookie engine, in memory only
  // Only gzip is offered: servers that pick brotli at its top quality spend
  // milliseconds compressing every answer.
  set(CURLOPT_ACCEPT_ENCODING, "gzip");
  set(CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  set(CURLOPT_SOCKOPTFUNCTION, OnSocketOpened);
  set(CURLOPT_TIMEOUT, kRequestTimeoutSeconds);
  set(CURLOPT_USERAGENT, user_agent.c_str());
  set(CURLOPT_HTTPHEADER, headers);
  // An empty proxy switches off the proxy variables of the environment too;
  // an empty no-proxy list sends every host through a configured proxy.
  set(CURLOPT_PROXY, proxy.c_str());
  set(CURLOPT_NOPROXY, "");
  set(CURLOPT_WRITEFUNCTION, OnBody);
  set(CURLOPT_HEADERFUNCTION, OnHeader);
  // The body goes through a read callback, not as POSTFIELDS: libcurl may
  // resend POSTFIELDS on its own, but must ask OnSeek to rewind a read body.
  set(CURLOPT_READFUNCTION, OnRead);
  set(CURLOPT_SEEKFUNCTION, OnSeek);
  if (options.debug) {
    set(CURLOPT_DEBUGFUNCTION, OnDebug);
    set(CURLOPT_VERBOSE, 1L);
  }
  if (options.insecure) {
    set(CURLOPT_SSL_VERIFYPEER, 0L);
    set(CURLOPT_SSL_VERIFYHOST, 0L);
    set(CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
    set(CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
  }
  if (roots.exists && roots.count > 0) {
    curl_blob blob{roots.pem.data(), roots.pem.size(), CURL_BLOB_COPY};
    // Only the pool: neither the built-in CA file nor CA directory.
    set(CURLOPT_CAINFO, static_cast<char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
    set(CURLOPT_CAINFO_BLOB, &blob);
    set(CURLOPT_PROXY_CAINFO, static_cast<char*>(nullptr));
    set(CURLOPT_PROXY_CAPATH, static_cast<char*>(nullptr));
    set(CURLOPT_PROXY_CAINFO_BLOB, &blob);
  } else if (!roots.exists && !options.system_roots_path.empty()) {
    set(CURLOPT_CAINFO, options.system_roots_path.c_str());
    set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
  if (options.credentials) {
    set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    set(CURLOPT_USERNAME, options.user.c_str());
    set(CURLOPT_PASSWORD, options.password.c_str());
  }
  return ok;
}

std::unique_ptr<Easy> HttpClient::Impl::Acquire() {
  {
    util::MutexLock lock(&idle_mu);
    if (!idle.empty()) {
      std::unique_ptr<Easy> easy = std::move(idle.back());
      idle.pop_back();
      return easy;
    }
  }
  auto easy = std::make_unique<Easy>();
  easy->curl = curl_easy_init();
  if (easy->curl == nullptr || !Configure(easy.get())) return nullptr;
  return easy;
}

void HttpClient::Impl::Release(std::unique_ptr<Easy> easy) {
  util::MutexLock lock(&idle_mu);
  idle.push_back(std::move(easy));
}

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  Impl& im = *impl_;
  im.options = std::move(options);
  im.base_url = TrimTrailingSlashes(im.options.url);
  im.roots = LoadRootPool(im.options.root_certificate_paths, im.log);
  if (!im.options.proxy.empty()) {
    const ProxyCheck check = CheckProxy(im.options.proxy);
    if (check.use == ProxyCheck::Use::kProxy) {
      im.proxy = im.options.proxy;
    } else {
      im.log.Log("ERROR " + check.reason);
      if (check.use == ProxyCheck::Use::kRefuse) im.proxy_error = check.reason;
    }
  }
  im.user_agent =
      std::string("quillon-validator libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
  for (const char* h : {"Content-Type: application/json", "Accept: application/json",
                        "Expect:"}) {  // "Expect:" removes libcurl's 100-continue wait
    im.headers = curl_slist_append(im.headers, h);
  }
  im.share = curl_share_init();
  if (im.share) {
    curl_share_setopt(im.share, CURLSHOPT_LOCKFUNC, LockShare);
    curl_share_setopt(im.share, CURLSHOPT_UNLOCKFUNC, UnlockShare);
    curl_share_setopt(im.share, CURLSHOPT_USERDATA, impl_.get());
    curl_share_setopt(im.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(im.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(im.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

HttpClient::~HttpClient() = default;

const std::string& HttpClient::base_url() const { return impl_->base_url; }

util::Status HttpClient::Do(std::string_view method, std::string_view path, const std::string& body,
                            HttpAnswer* answer, const std::function<bool()>& abort) {
  Impl& im = *impl_;
  *answer = HttpAnswer{};
  const std::string url = im.base_url + std::string(path);
  const std::string prefix = MethodTitle(method) + " \"" + conf::MaskUrlPassword(url) + "\": ";

  if (im.options.credentials && !im.base_url.starts_with("https")) {
    im.log.Log("WARNING - Using Basic Auth in HTTP mode is not secure.");
  }
  if (im.TrustsNothing() && (util::StartsWithIgnoreCase(im.base_url, "https://") ||
                             util::StartsWithIgnoreCase(im.proxy, "https://"))) {
    return util::Status::Error(
        prefix + "tls: failed to verify certificate: no usable certificate in the root pool");
  }
  if (!im.proxy_error.empty()) return util::Status::Error(prefix + im.proxy_error);
  if (!im.share) return util::Status::Error(prefix + "cannot set up the HTTP client");
  std::unique_ptr<Easy> easy = im.Acquire();
  if (!easy) return util::Status::Error(prefix + "cannot set up the HTTP client");

  Call call;
  call.impl = &im;
  call.request_body = &body;
  call.body = &answer->body;
  call.max_body = im.options.max_answer_bytes;
  CURL* c = easy->curl;
  easy->error[0] = '\0';
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  const std::string custom_method(method == "POST" ? "" : method);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST,
                   custom_method.empty() ? nullptr : custom_method.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_READDATA, &call);
  curl_easy_setopt(c, CURLOPT_SEEKDATA, &call);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &call);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &call);
  curl_easy_setopt(c, CURLOPT_DEBUGDATA, &call);
  if (abort) {
    call.abort = &abort;
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &call);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }

  const CURLcode rc = curl_easy_perform(c);
  const int64_t received = time(nullptr);
  long code = 0;
  curl_off_t total_us = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_getinfo(c, CURLINFO_TOTAL_TIME_T, &total_us);
  std::string error_text = easy->error;
  // The handle must not keep pointers into this call's state.
  curl_easy_setopt(c, CURLOPT_READDATA, static_cast<void*>(nullptr));
  curl_easy_setopt(c, CURLOPT_SEEKDATA, static_cast<void*>(nullptr));
  curl_easy_setopt(c, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
  curl_easy_setopt(c, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
  curl_easy_setopt(c, CURLOPT_DEBUGDATA, static_cast<void*>(nullptr));
  if (abort) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, static_cast<void*>(nullptr));
  }
  // A connection is kept only after an exchange that went right: after a
  // transport error or an answer outside 2xx the framing may be lost (a
  // server that failed to read a body may take the rest of it for the next
  // request and answer every later one a step behind), so the handle goes,
  // and its connection with it; the next request opens a new one.
  if (rc == CURLE_OK && code >= 200 && code <= 299) {
    im.Release(std::move(easy));
  } else {
    easy.reset();
  }

  if (rc != CURLE_OK) {
    answer->body.clear();
    if (call.too_large) {
      error_text = "answer body larger than " + std::to_string(call.max_body) + " bytes";
    } else if (call.headers_too_large) {
      error_text = "answer headers larger than " + std::to_string(kMaxHeaderBytes) + " bytes";
    } else if (call.out_of_memory) {
      error_text = "out of memory for the answer";
    } else if (call.rewind_refused) {
      error_text = "connection closed without an answer (the request is not sent again)";
    } else if (rc == CURLE_ABORTED_BY_CALLBACK) {
      error_text = "request aborted";
    } else if (error_text.empty()) {
      error_text = curl_easy_strerror(rc);
    }
    if (rc == CURLE_SSL_CONNECT_ERROR || rc == CURLE_PROXY) {
      error_text = util::TlsVersionError(error_text).value_or(error_text);
    }
    return util::Status::Error(prefix + error_text);
  }

  answer->status = code;
  answer->status_line =
      std::to_string(code) + " " + (call.reason.empty() ? StandardReason(code) : call.reason);
  if (answer->status_line.back() == ' ') answer->status_line.pop_back();

  if (im.options.debug && ClientLogger::Enabled()) {
    AnswerDump dump{answer->status_line, call.protocol, received, static_cast<int64_t>(total_us),
                    call.headers,        answer->body};
    im.log.Log(FormatAnswerDump(dump));
  }

  if (IsRedirect(code)) {
    for (const auto& [name, value] : call.headers) {
      if (util::EqualsIgnoreCase(name, "Location")) {
        return util::Status::Error(prefix + "auto redirect is disabled");
      }
    }
  }
  return util::Status::Ok();
}

}  // namespace client
