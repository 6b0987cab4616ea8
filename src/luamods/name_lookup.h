// Host name lookups that a script's stop and time budget end
// (luamods/script_stop.h), for socket.dns.toip, a socket's connect by name
// and socket.http.
//
// getaddrinfo itself waits on the resolver for as long as the resolver's own
// time-outs say (5 s per server and try by default; for ever with a resolver
// that accepts the query over TCP and never answers). LookUp runs it through
// glibc's getaddrinfo_a and waits for the answer in slices that watch the
// stop and the caller's deadline. A lookup that is given up cannot be
// cancelled once glibc's thread has started it: its request is kept in a
// process-wide list of abandoned requests and freed by a later lookup once
// it has ended (or never, when the process ends first).
//
// Thread-safety: safe to call from several threads at once.
#pragma once

#include <netdb.h>

#include <chrono>
#include <memory>
#include <optional>

#include "scriptmod/stop_state.h"

namespace luamods {

using scriptmod::ScriptStop;

// The addresses found (freed with freeaddrinfo).
using AddressList = std::unique_ptr<addrinfo, void (*)(addrinfo*)>;

struct LookupResult {
  enum Status { kFound, kFailed, kTimedOut, kStopped } status = kFailed;
  int error = 0;      // getaddrinfo's code when kFailed (EAI_SYSTEM: see `sys_errno`)
  int sys_errno = 0;  // errno for EAI_SYSTEM
  AddressList addresses{nullptr, ::freeaddrinfo};
};

// Looks up `host` (and `service`, may be null) with `hints`. Ends with
// kStopped once `stop` (may be null) is over, and with kTimedOut at
// `deadline` (none: no limit of its own).
LookupResult LookUp(const char* host, const char* service, const addrinfo& hints, ScriptStop* stop,
                    std::optional<std::chrono::steady_clock::time_point> deadline);

// Whether `host` is a numeric IPv4 or IPv6 address (no lookup needed).
bool IsNumericHost(const char* host);

}  // namespace luamods
