// LuaWorker: runs the validation script once for every file it takes from the
// work queue, in its own Lua 5.1 state, and reports failed runs itself.
//
// Thread-safety: one worker runs on one thread; its lua_State never leaves it.
// The queues, the wait group and the exit signal are shared and thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "api/records.h"
#include "service/sync.h"

struct lua_State;

namespace luaworker {

class LuaWorker {
 public:
  int64_t WorkerID = 0;
  std::string ScriptPath;
  service::WaitGroup* WaitGroup = nullptr;                               // Done() as the last step
  service::Event* ExitSignal = nullptr;                                  // watch only
  service::BoundedQueue<api::FileTransferStatistic>* Files = nullptr;    // take only
  service::BoundedQueue<api::FileTransferStatistic>* Updates = nullptr;  // put only

  LuaWorker() = default;
  LuaWorker(const LuaWorker&) = delete;
  LuaWorker& operator=(const LuaWorker&) = delete;

  // Runs the worker on the calling thread until the queue is closed and empty
  // or the exit signal is seen after a take. An unreadable script ends the
  // process (fatal log, status 1).
  void Start();

 private:
  util::Status readScript();
  void loadModules();
  void processFile(api::FileTransferStatistic& record);

  std::string luaScript;
  lua_State* lState = nullptr;
  api::FileTransferStatistic buffer_;
};

}  // namespace luaworker
