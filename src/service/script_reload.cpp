/*
 * Loads the validation script and reports the outcome to the log and, when there is one, to the
 * metrics. Both functions act on the result of the same Load call, but start takes an unreadable
 * script as fatal while a reload carries on.
 */
#include "service/script_reload.h"

#include <string>

#include "log/log.h"

namespace service {
namespace {

std::string Problem(const luaworker::ScriptSource& script, const std::string& compile_error) {
  return script.path() + " does not compile: " + compile_error;
}

}  // namespace

void LoadScriptAtStart(luaworker::ScriptSource* script, metrics::Metrics* metrics) {
  luaworker::ScriptSource::Loaded loaded = script->Load();
  if (!loaded.read.ok()) logging::Fatal("Error: " + loaded.read.message());
  if (loaded.compile_error.empty()) return;
  logging::Error("Validation script does not compile",
                 {{"Path", script->path()}, {"error", loaded.compile_error}});
  if (metrics != nullptr) metrics->SetScriptProblem(Problem(*script, loaded.compile_error));
}

void ReloadScript(luaworker::ScriptSource* script, metrics::Metrics* metrics) {
  luaworker::ScriptSource::Loaded loaded = script->Load();
  // Covers both failures; read.ok() below tells which of the two messages to log.
  if (!loaded.taken) {
    logging::Error("Validation script not reloaded; the one in use stays",
                   {{"Path", script->path()},
                    {"error", loaded.read.ok() ? loaded.compile_error : loaded.read.message()}});
    return;
  }
  logging::Info("Validation script reloaded", {{"Path", script->path()}});
  // A failed reload returns before this, so a problem noted at start stays until a script is
  // taken.
  if (metrics != nullptr) metrics->SetScriptProblem("");
}

}  // namespace service
