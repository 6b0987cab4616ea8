#include "luaworker/lua_worker.h"

#include <fmt/format.h>

#include <lua.hpp>
#include <string>

#include "log/log.h"
#include "luamods/os_overlay.h"
#include "luamods/run_watchdog.h"
#include "luamods/script_stop.h"
#include "luaworker/script_host.h"
#include "luaworker/script_run.h"
#include "luaworker/script_timeout.h"
#include "metrics/metrics.h"
#include "scriptmod/script_context.h"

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
  RunReports* reports;
  bool keep_exit;
};

int LoadModulesProtected(lua_State* L) {
  auto* ctx = static_cast<LoadContext*>(lua_touserdata(L, 1));
  PrepareScriptRuns(L);
  luamods::WrapDebugSethook(L);
  luamods::OverlayOs(L, ctx->keep_exit);
  OpenScriptHost(L, ctx->updates, ctx->reports);
  return 0;
}

}  // namespace

void LuaWorker::NewState() {
  state_ = context_->NewState();
  if (state_ == nullptr) logging::Fatal("Error: cannot create a Lua state: out of memory");
  lua_atpanic(state_, Panic);
  if (lua_cpcall(state_, OpenLibs, nullptr) != 0) {
    logging::Fatal(fmt::format("Error: {}", RawToString(state_, -1)));
  }
  loadModules();
  context_->memory().ClearRefused();
}

LuaWorker::LuaWorker() = default;
LuaWorker::~LuaWorker() = default;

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
  context_ = std::make_unique<scriptmod::ScriptContext>(*MemoryLimitMiB, ExitSignal, StopGrace);
  auto watchdog = std::make_unique<luamods::RunWatchdog>(&context_->stop());
  watchdog_ = watchdog.get();
  context_->set_watchdog(std::move(watchdog));
  source_ = Script;
  if (source_ == nullptr) {
    own_script_ = std::make_unique<ScriptSource>(ScriptPath);
    ScriptSource::Loaded loaded = own_script_->Load();
    if (!loaded.read.ok()) logging::Fatal(fmt::format("Error: {}", loaded.read.message()));
    source_ = own_script_.get();
  }
  TakeScript();

  while (TakeFile()) {
    if (ExitSignal != nullptr && ExitSignal->IsRaised()) break;  // drop the record
    if (source_->generation() != script_generation_) {
      logging::Debug(fmt::format("Lua worker {} takes the reloaded validation script", WorkerID));
      TakeScript();
    }
    processFile(buffer_);
    if (context_->stop().interrupted() && ReportInterrupted(buffer_)) {
      lua_close(state_);
      NewState();
    } else if (context_->memory().refused()) {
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
  watchdog_ = nullptr;
  context_.reset();
  logging::Debug(fmt::format("Lua worker {} stopping", WorkerID));
  finished_.store(true, std::memory_order_release);
  if (Running != nullptr) Running->Done();
}

std::string LuaWorker::CurrentPath() const {
  util::MutexLock lock(&busy_mu_);
  return busy_path_;
}

bool LuaWorker::ReportInterrupted(const api::FileTransferStatistic& record) {
  scriptmod::ScriptStop& stop = context_->stop();
  const bool timed_out = stop.timed_out();
  stop.set_interrupted(false);
  stop.set_timed_out(false);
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
  context_->Trim();
  return Files->Take(&buffer_) == pipeline::QueueResult::kOk;
}

void LuaWorker::TakeScript() {
  script_ = source_->Current(&script_generation_);
  if (script_ == nullptr) logging::Fatal("Error: no validation script was read");
  // A new script starts as at the daemon's start: no globals of the old one.
  if (state_ != nullptr) lua_close(state_);
  state_ = nullptr;
  NewState();
}

void LuaWorker::loadModules() {
  LoadContext ctx{Updates, &reports_, KeepOsExit};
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
  reports_ = RunReports{};
  scriptmod::ScriptStop& stop = context_->stop();
  if (Timeout->count() > 0) stop.set_deadline(started + *Timeout);
  {
    util::MutexLock lock(&busy_mu_);
    busy_path_ = record.Path;
  }
  watchdog_->BeginRun();
  util::Status run = RunScriptForFile(state_, *script_, record);
  watchdog_->EndRun();  // before anything else: the run's children end with it
  {
    util::MutexLock lock(&busy_mu_);
    busy_path_.clear();
  }
  const bool timed_out = stop.interrupted() && !stop.GraceOver() && stop.DeadlinePassed();
  stop.set_deadline(std::nullopt);
  if (Metrics != nullptr) {
    Metrics->ScriptFinished(record.ServerId, std::chrono::steady_clock::now() - started,
                            timed_out           ? metrics::ScriptOutcome::kTimedOut
                            : stop.interrupted() ? metrics::ScriptOutcome::kInterrupted
                            : run.ok()           ? metrics::ScriptOutcome::kOk
                                                 : metrics::ScriptOutcome::kFailed);
    // A failed run gets the worker's error record below: a verdict.
    Metrics->RunEnded(record.ServerId,
                      (run.ok() || context_->stop().interrupted()) ? reports_.final_statuses > 0
                                                                   : true);
  }
  if (stop.interrupted()) {
    stop.set_timed_out(timed_out);
    return;  // reported by ReportInterrupted
  }
  if (run.ok()) return;
  logging::Error(
      fmt::format("Lua Processing failed on \"{}\" - \"{}\"", record.Path, run.message()));
  record.ErrorDescription = fmt::format("Lua error: [{}]", run.message());
  Updates->Put(record);
}

}  // namespace luaworker
