// LuaWorker: runs the validation script once for every file it takes from the
// work queue, in its own Lua 5.1 state, and reports failed runs itself.
//
// Thread-safety: one worker runs on one thread; its lua_State never leaves it.
// The queues, the wait group and the exit signal are shared and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api/records.h"
#include "luaworker/script_host.h"
#include "luaworker/script_memory.h"
#include "luaworker/script_source.h"
#include "pipeline/sync.h"
#include "util/status.h"

struct lua_State;

namespace scriptmod {
class ScriptContext;
}  // namespace scriptmod

namespace metrics {
class Metrics;
}  // namespace metrics

namespace luaworker {

class LuaWorker {
 public:
  int64_t WorkerID = 0;
  // The script, shared with the daemon's other workers and reloaded between
  // files (luaworker/script_source.h). Null: the worker reads ScriptPath
  // itself at start.
  ScriptSource* Script = nullptr;
  std::string ScriptPath;
  pipeline::WaitGroup* Running = nullptr;                                 // Done() as the last step
  pipeline::Event* ExitSignal = nullptr;                                  // watch only
  pipeline::BoundedQueue<api::FileTransferStatistic>* Files = nullptr;    // take only
  pipeline::BoundedQueue<api::FileTransferStatistic>* Updates = nullptr;  // put only
  // Once the exit signal is raised, how long a script run may go on before it
  // is interrupted. An interrupted file gets no record (a warning is logged):
  // it keeps its state on the server and is listed again.
  std::chrono::milliseconds StopGrace{5000};
  // Told of every script run when not null.
  metrics::Metrics* Metrics = nullptr;
  // The limit of the state's memory in MiB (luaworker/script_memory.h); 0 is
  // none; unset: from VALIDATOR_SCRIPT_MEMORY_MB. A run that reaches it fails
  // with "not enough memory" (its file gets the failure record, as for any
  // script error) and the worker goes on with a fresh state, logging a
  // warning that names the limit.
  std::optional<uint64_t> MemoryLimitMiB;

  LuaWorker();
  ~LuaWorker();
  LuaWorker(const LuaWorker&) = delete;
  LuaWorker& operator=(const LuaWorker&) = delete;

  // Runs the worker on the calling thread until the queue is closed and empty
  // or the exit signal is seen after a take. An unreadable script ends the
  // process (fatal log, status 1). When Script has a newer text than the one
  // in use after a take, the file is run with the new text in a fresh state.
  void Start();

 private:
  // Takes Script's current text and makes a fresh state for it.
  void TakeScript();
  // Makes state_ (standard libraries, then loadModules); fatal on failure.
  void NewState();
  // The next file into buffer_, waiting for one when there is none; false
  // once the queue is closed and empty.
  bool TakeFile();
  void loadModules();
  void processFile(api::FileTransferStatistic& record);

  std::unique_ptr<ScriptSource> own_script_;  // when Script is null
  ScriptSource* source_ = nullptr;
  std::shared_ptr<const std::string> script_;
  uint64_t script_generation_ = 0;
  // What the worker keeps for its state (memory limit, stop, spare blocks,
  // helpers: scriptmod/script_context.h). Made by Start before the state,
  // freed after the state is closed.
  std::unique_ptr<scriptmod::ScriptContext> context_;
  lua_State* state_ = nullptr;
  RunReports reports_;  // what update_status put on the queue in this run
  api::FileTransferStatistic buffer_;
};

}  // namespace luaworker
