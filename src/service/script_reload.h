// The validation script's check at start and its reload at SIGHUP, with their
// log lines and the health check's reason (metrics/exposition.h).
//
//   start, unreadable       fatal "Error: open PATH: reason", status 1 (as before)
//   start, does not compile error "Validation script does not compile"
//                           {Path, error}; /healthz answers 503 with the
//                           reason; the workers run it, and every file fails
//                           with the compile error, as before
//   reload, compiles        info "Validation script reloaded" {Path}; the
//                           health reason is cleared; workers take it between
//                           files
//   reload, unreadable or   error "Validation script not reloaded; the one in
//   does not compile        use stays" {Path, error}; nothing else changes
//
// Thread-safety: as luaworker::ScriptSource and metrics::Metrics (any thread).
#pragma once

#include "luaworker/script_source.h"
#include "metrics/metrics.h"

namespace service {

// Loads `script` for the first time, as above. `metrics` may be null.
void LoadScriptAtStart(luaworker::ScriptSource* script, metrics::Metrics* metrics);

// Reloads `script`, as above. `metrics` may be null.
void ReloadScript(luaworker::ScriptSource* script, metrics::Metrics* metrics);

}  // namespace service
