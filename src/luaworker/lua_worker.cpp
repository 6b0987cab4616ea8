#include "luaworker/lua_worker.h"

#include <fmt/format.h>

#include <lua.hpp>
#include <string>

#include "log/log.h"
#include "luamods/os_overlay.h"
#include "luaicap/file_blocks.h"
#include "luaworker/script_host.h"
#include "luaworker/script_run.h"
#include "luaworker/script_timeout.h"
#include "metrics/metrics.h"
#include "unprotect/unprotect_module.h"
#include "util/file_io.h"

namespace luaworker {
namespace {

// Reached only by a Lua error outside any protected call, which this worker
// never makes; out of memory in the interpreter's own set-up is the one way.
int Panic(lua_State* L) { logging::Fatal(fmt::format("Error: Lua panic: {}", RawToString(L, -1))); }

int OpenLibs(lua_State* L) {
  luaL_openlibs(L);
  return 0;
}

struct LoadContext {
  UpdateQueue* updates;
  luamods::ScriptStop* stop;
  bool keep_exit;
};

int LoadModulesProtected(lua_State* L) {
  auto* ctx = static_cast<LoadContext*>(lua_touserdata(L, 1));
  PrepareScriptRuns(L);
  luamods::WatchStop(L, ctx->stop);
  luamods::WrapDebugSethook(L);
  luamods::OverlayOs(L, ctx->keep_exit);
  OpenScriptHost(L, ctx->updates);
  return 0;
}

}  // namespace

void LuaWorker::NewState() {
  state_ = lua_newstate(ScriptMemory::Alloc, &*memory_);
  if (state_ == nullptr) logging::Fatal("Error: cannot create a Lua state: out of memory");
  lua_atpanic(state_, Panic);
  if (lua_cpcall(state_, OpenLibs, nullptr) != 0) {
    logging::Fatal(fmt::format("Error: {}", RawToString(state_, -1)));
  }
  loadModules();
  memory_->ClearRefused();
}

void LuaWorker::Start() {
  logging::Debug(fmt::format("Lua worker {} starting", WorkerID));
  if (!MemoryLimitMiB) {
    std::string warning;
    MemoryLimitMiB = ScriptMemoryMiBFromEnvironment(&warning);
    if (!warning.empty()) logging::Warning(warning);
  }
  if (!Timeout) {
    std::string warning;
    Timeout = ScriptTimeoutFromEnvironment(&warning);
    if (!warning.empty()) logging::Warning(warning);
  }
  memory_.emplace(*MemoryLimitMiB);
  stop_.emplace(ExitSignal, StopGrace);
  watchdog_.emplace(&*stop_);
  stop_->set_watchdog(&*watchdog_);
  if (util::Status s = ReadScript(); !s.ok()) {
    logging::Fatal(fmt::format("Error: {}", s.message()));
  }
  NewState();

  while (TakeFile()) {
    if (ExitSignal != nullptr && ExitSignal->IsRaised()) break;  // drop the record
    processFile(buffer_);
    if (stop_->interrupted() && ReportInterrupted(buffer_)) {
      lua_close(state_);
      NewState();
    } else if (memory_->refused()) {
      // The state's globals are what grew: the next file gets a fresh one.
      logging::Warning(fmt::format(
          "Lua worker {} reached the script memory limit of {} MiB ({}); continuing with a fresh "
          "Lua state",
          WorkerID, *MemoryLimitMiB, kScriptMemoryVariable));
      lua_close(state_);
      NewState();
    }
  }

  lua_close(state_);
  state_ = nullptr;
  logging::Debug(fmt::format("Lua worker {} stopping", WorkerID));
  finished_.store(true, std::memory_order_release);
  if (Running != nullptr) Running->Done();
}

std::string LuaWorker::CurrentPath() const {
  util::MutexLock lock(&busy_mu_);
  return busy_path_;
}

bool LuaWorker::ReportInterrupted(const api::FileTransferStatistic& record) {
  const bool timed_out = stop_->timed_out();
  stop_->set_interrupted(false);
  stop_->set_timed_out(false);
  const logging::Fields fields = {{"SessionUuid", record.SessionUuid},
                                  {"Path", record.Path},
                                  {"FileId", record.FileId},
                                  {"ServerId", record.ServerId}};
  if (!timed_out) {
    logging::Warning("Validation script interrupted at stop; no status sent for the file", fields);
    return false;  // the worker ends next
  }
  logging::Warning(fmt::format("Validation script ran past its time budget of {} ({}); no status "
                               "sent for the file; continuing with a fresh Lua state",
                               BudgetText(*Timeout), kScriptTimeoutVariable),
                   fields);
  return true;
}

bool LuaWorker::TakeFile() {
  if (Files->TryTake(&buffer_)) return true;
  // Nothing to scan: what the scans keep for the next file goes while waiting.
  luaicap::DropSpareBlockBuffer();
  unprotect::DropSpareEngineState();
  return Files->Take(&buffer_) == pipeline::QueueResult::kOk;
}

util::Status LuaWorker::ReadScript() {
  util::Result<std::string> text = util::ReadWholeFile(ScriptPath);
  if (!text.ok()) return text.status();
  script_ = std::move(text).value();
  return util::Status::Ok();
}

void LuaWorker::loadModules() {
  LoadContext ctx{Updates, &*stop_, KeepOsExit};
  if (lua_cpcall(state_, LoadModulesProtected, &ctx) != 0) {
    logging::Fatal(fmt::format("Error: {}", RawToString(state_, -1)));
  }
}

void LuaWorker::processFile(api::FileTransferStatistic& record) {
  logging::Info("Starting LUA Validation Script", {{"SessionUuid", record.SessionUuid},
                                                   {"Path", record.Path},
                                                   {"FileId", record.FileId},
                                                   {"ServerId", record.ServerId}});
  const auto started = std::chrono::steady_clock::now();
  if (Metrics != nullptr) Metrics->ScriptStarted();
  if (Timeout->count() > 0) stop_->set_deadline(started + *Timeout);
  {
    util::MutexLock lock(&busy_mu_);
    busy_path_ = record.Path;
  }
  watchdog_->BeginRun();
  util::Status run = RunScriptForFile(state_, script_, record);
  watchdog_->EndRun();  // before anything else: the run's children end with it
  {
    util::MutexLock lock(&busy_mu_);
    busy_path_.clear();
  }
  const bool timed_out = stop_->interrupted() && !stop_->GraceOver() && stop_->DeadlinePassed();
  stop_->set_deadline(std::nullopt);
  if (Metrics != nullptr) {
    Metrics->ScriptFinished(record.ServerId, std::chrono::steady_clock::now() - started,
                            timed_out              ? metrics::ScriptOutcome::kTimedOut
                            : stop_->interrupted() ? metrics::ScriptOutcome::kInterrupted
                            : run.ok()             ? metrics::ScriptOutcome::kOk
                                                   : metrics::ScriptOutcome::kFailed);
  }
  if (stop_->interrupted()) {
    stop_->set_timed_out(timed_out);
    return;  // reported by ReportInterrupted
  }
  if (run.ok()) return;
  logging::Error(
      fmt::format("Lua Processing failed on \"{}\" - \"{}\"", record.Path, run.message()));
  record.ErrorDescription = fmt::format("Lua error: [{}]", run.message());
  Updates->Put(record);
}

}  // namespace luaworker
