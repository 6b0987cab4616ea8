#include "luamods/name_lookup.h"

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "luamods/script_stop.h"
#include "util/mutex.h"

namespace luamods {
namespace {

// One getaddrinfo_a request with the strings it points at.
struct Request {
  std::string host;
  std::string service;
  bool has_service = false;
  addrinfo hints{};
  gaicb cb{};
};

// Requests given up while glibc still worked on them.
struct Abandoned {
  util::Mutex mu;
  std::vector<Request*> requests GUARDED_BY(mu);
};

Abandoned& AbandonedRequests() {
  static Abandoned* abandoned = new Abandoned;  // never destroyed: glibc's threads may outlive exit
  return *abandoned;
}

void FreeRequest(Request* r) {
  if (r->cb.ar_result != nullptr) ::freeaddrinfo(r->cb.ar_result);
  delete r;
}

// Frees the abandoned requests that have ended; keeps `r` when it has not.
void Sweep(Request* also) {
  Abandoned& a = AbandonedRequests();
  util::MutexLock lock(&a.mu);
  if (also != nullptr) a.requests.push_back(also);
  auto ended = std::partition(a.requests.begin(), a.requests.end(),
                              [](Request* r) { return ::gai_error(&r->cb) == EAI_INPROGRESS; });
  for (auto it = ended; it != a.requests.end(); ++it) FreeRequest(*it);
  a.requests.erase(ended, a.requests.end());
}

}  // namespace

bool IsNumericHost(const char* host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host, buf) == 1 || ::inet_pton(AF_INET6, host, buf) == 1;
}

LookupResult LookUp(const char* host, const char* service, const addrinfo& hints, ScriptStop* stop,
                    std::optional<std::chrono::steady_clock::time_point> deadline) {
  Sweep(nullptr);
  LookupResult result;
  auto* r = new Request;
  r->host = host;
  r->has_service = service != nullptr;
  if (service != nullptr) r->service = service;
  r->hints = hints;
  r->hints.ai_addr = nullptr;
  r->hints.ai_canonname = nullptr;
  r->hints.ai_next = nullptr;
  r->cb.ar_name = r->host.c_str();
  r->cb.ar_service = r->has_service ? r->service.c_str() : nullptr;
  r->cb.ar_request = &r->hints;
  gaicb* list[1] = {&r->cb};
  sigevent none{};
  none.sigev_notify = SIGEV_NONE;
  int rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, &none);
  if (rc != 0) {
    delete r;
    result.error = rc;
    result.sys_errno = errno;
    return result;
  }
  for (;;) {
    rc = ::gai_error(&r->cb);
    if (rc != EAI_INPROGRESS) break;
    if (stop != nullptr && stop->Over()) {
      result.status = LookupResult::kStopped;
      break;
    }
    auto now = std::chrono::steady_clock::now();
    if (deadline && now >= *deadline) {
      result.status = LookupResult::kTimedOut;
      break;
    }
    // No descriptor tells of the answer: look again every slice, or sooner
    // when the stop or the deadline comes first.
    auto until = now + ScriptStop::kPollSlice;
    if (deadline) until = std::min(until, *deadline);
    if (stop != nullptr) {
      if (std::optional<ScriptStop::Clock::time_point> end = stop->EndsAt()) until = std::min(until, *end);
    }
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now);
    if (left.count() < 0) left = std::chrono::nanoseconds(0);
    timespec wait{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
    const gaicb* waiting[1] = {&r->cb};
    ::gai_suspend(waiting, 1, &wait);
  }
  if (rc == EAI_INPROGRESS) {
    if (::gai_cancel(&r->cb) == EAI_CANCELED) {
      FreeRequest(r);
    } else {
      Sweep(r);  // glibc's thread still has it
    }
    return result;
  }
  if (rc == 0) {
    result.status = LookupResult::kFound;
    result.addresses.reset(r->cb.ar_result);
    r->cb.ar_result = nullptr;
  } else {
    result.status = LookupResult::kFailed;
    result.error = rc;
    result.sys_errno = errno;
  }
  FreeRequest(r);
  return result;
}

}  // namespace luamods
