// FaultPlan: the faults that the simulator injects into its answers on
// request, consumed in order by the requests they target.
//
// A fault, as posted in JSON:
//   {"on": "query" | "update" | "any",   default "any"
//    "count": N,                         requests it affects; default 1, -1 = until cleared
//    "delay_ms": D,                      wait before answering (alone: then answer normally)
//    "status": S, "body": "...",         answer S (100..599) with that body (default empty)
//    "headers": {"Name": "value"},       extra answer headers, with "status"
//    "close": true,                      close the connection without an answer
//    "malformed": true,                  answer 200 with a body that is not valid JSON
//    "desync": true}                     put the connection out of step (below)
// At most one of "status", "close", "malformed" and "desync" may be given.
//
// "desync" acts as an HTTP layer that lost the framing of a request (one that
// took the rest of a stalled body for the next request): the request is not
// applied and is answered "400 Bad Request" with the connection kept alive,
// and from then on every request on that connection is applied as usual but
// answered with the answer of the request before it, the first one with
// "414 URI Too Long". A client that reuses the connection after the 400 gets
// every later answer one step behind; one that opens a new connection is
// unaffected.
//
// Thread-safety: every public member may be called from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "util/status.h"

namespace sim {

enum class Endpoint { kQuery, kUpdate };

enum class FaultAction { kDelayOnly, kStatus, kClose, kMalformed, kDesync };

struct Fault {
  std::optional<Endpoint> on;  // none: any endpoint
  int64_t remaining = 1;       // -1: until cleared
  int64_t delay_ms = 0;
  FaultAction action = FaultAction::kDelayOnly;
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
};

// The body sent by a "malformed" fault.
inline constexpr char kMalformedBody[] =
    "{\"file_transfer_statistics_result\":{\"result_count\":1,\"file_transfer_statistics\":[{\"fi";

// Reads one fault or an array of faults. Fails on unknown members, wrong types
// or contradictory actions.
util::Result<std::vector<Fault>> ParseFaults(const nlohmann::json& doc);

class FaultPlan {
 public:
  void Add(std::vector<Fault> faults);
  // Takes one use of the first fault that targets `endpoint`, if any.
  std::optional<Fault> Take(Endpoint endpoint);
  void Clear();
  // The faults still waiting, as JSON.
  nlohmann::json ToJson() const;

 private:
  mutable std::mutex mu_;
  std::deque<Fault> faults_;  // guarded by mu_
};

}  // namespace sim
