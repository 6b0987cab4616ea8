// The Prometheus text exposition (format 0.0.4) of a Metrics, with the build
// information and the standard process metrics, and the health verdict.
//
// Thread-safety: pure readers of Metrics (atomics and the queue probe) and of
// /proc/self; callable from any thread.
#pragma once

#include <chrono>
#include <string>

#include "metrics/metrics.h"

namespace metrics {

// The Content-Type of the text format.
inline constexpr char kTextContentType[] = "text/plain; version=0.0.4; charset=utf-8";

// Every metric family in the text format.
std::string RenderText(const Metrics& m);

struct Health {
  bool ok = true;
  std::string text;  // one line per server, ending in "\n"
};

// Healthy when the daemon started less than `window` ago, or when every
// server either had a successful query within `window` or has its polling
// worker putting listed files on the work queue (busy, not broken), and, for
// a server whose files' script runs ended within `window`, at least one of
// those runs ended with a verdict (RunEnded). Otherwise the text names the
// servers that fail either rule, one line per rule. In any case a server whose
// status update sends have been tried for `window` or longer without success
// (Metrics::UndeliveredSince: sends failing, or one hanging) is unhealthy:
// its verdicts do not arrive, and its polling worker lists no more files.
// Never healthy while the validation script in use does not compile
// (Metrics::SetScriptProblem): the first line is then "script: " and the
// reason.
Health CheckHealth(const Metrics& m, std::chrono::steady_clock::time_point now,
                   std::chrono::seconds window = std::chrono::seconds(60));

}  // namespace metrics
