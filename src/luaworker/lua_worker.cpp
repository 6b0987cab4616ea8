/*
 * Keeps one Lua state alive across files and runs the current script text in it for each record
 * taken from the queue. Start builds the context, takes the script, then loops: TakeFile fills
 * buffer_, a newer script generation swaps text and state, and processFile runs the script and
 * queues an error record when the run fails. The state is replaced after a script reload and after
 * a run that hit the memory limit; each time the old one must be closed before NewState overwrites
 * the pointer. Errors while a state is being set up end the process.
 */
#include "luaworker/lua_worker.h"

#include <fmt/format.h>

#include <lua.hpp>
#include <string>

#include "log/log.h"
#include "luamods/script_stop.h"
#include "luaworker/script_host.h"
#include "luaworker/script_run.h"
#include "metrics/metrics.h"
#include "scriptmod/script_context.h"

namespace luaworker {
namespace {

// Reached only by a Lua error outside any protected call, which this worker
// never makes; out of memory in the interpreter's own set-up is the one way.
int Panic(lua_State* L) { logging::Fatal(fmt::format("Error: Lua panic: {}", RawToString(L, -1))); }

// Runs under lua_cpcall, so an error while the libraries open comes back as a status with its
// message on the stack instead of reaching Panic.
int OpenLibs(lua_State* L) {
  luaL_openlibs(L);
  return 0;
}

// lua_cpcall hands its function a single pointer, so both targets travel in one struct; it lives
// on loadModules' stack for the length of that call.
struct LoadContext {
  UpdateQueue* updates;
  RunReports* reports;
};

int LoadModulesProtected(lua_State* L) {
  auto* ctx = static_cast<LoadContext*>(lua_touserdata(L, 1));
  PrepareScriptRuns(L);
  luamods::WrapDebugSethook(L);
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
  // Start tests this flag after each file; left set from the old state, it would make Start
  // discard the new state after its first file.
  context_->memory().ClearRefused();
}

LuaWorker::LuaWorker() = default;
LuaWorker::~LuaWorker() = default;

void LuaWorker::Start() {
  logging::Debug(fmt::format("Lua worker {} starting", WorkerID));
  // A limit set to 0 counts as set and skips the environment.
  if (!MemoryLimitMiB) {
    std::string warning;
    MemoryLimitMiB = ScriptMemoryMiBFromEnvironment(&warning);
    if (!warning.empty()) logging::Warning(warning);
  }
  context_ = std::make_unique<scriptmod::ScriptContext>(*MemoryLimitMiB, ExitSignal, StopGrace);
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
    if (context_->memory().refused()) {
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
  context_.reset();
  logging::Debug(fmt::format("Lua worker {} stopping", WorkerID));
  if (Running != nullptr) Running->Done();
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
  LoadContext ctx{Updates, &reports_};
  if (lua_cpcall(state_, LoadModulesProtected, &ctx) != 0) {
    logging::Fatal(fmt::format("Error: {}", RawToString(state_, -1)));
  }
}

// `record` is buffer_ itself, so the error record is the listed one, Status included, with just
// ErrorDescription filled in.
void LuaWorker::processFile(api::FileTransferStatistic& record) {
  logging::Info("Starting LUA Validation Script", {{"SessionUuid", record.SessionUuid},
                                                   {"Path", record.Path},
                                                   {"FileId", record.FileId},
                                                   {"ServerId", record.ServerId}});
  const auto started = std::chrono::steady_clock::now();
  if (Metrics != nullptr) Metrics->ScriptStarted();
  // Reset in place, because the state's modules were given the address of reports_ when they were
  // loaded.
  reports_ = RunReports{};
  util::Status run = RunScriptForFile(state_, *script_, record);
  // An interrupted run is counted as interrupted whatever its status. A run that ends well after
  // sending progress alone has final_statuses 0 and so counts as one without a verdict.
  if (Metrics != nullptr) {
    Metrics->ScriptFinished(record.ServerId, std::chrono::steady_clock::now() - started,
                            context_->stop().interrupted() ? metrics::ScriptOutcome::kInterrupted
                            : run.ok()           ? metrics::ScriptOutcome::kOk
                                                 : metrics::ScriptOutcome::kFailed);
    // A failed run gets the worker's error record below: a verdict.
    Metrics->RunEnded(record.ServerId,
                      (run.ok() || context_->stop().interrupted()) ? reports_.final_statuses > 0
                                                                   : true);
  }
  // Tested before run.ok(), since an interrupted run that came back as failed would otherwise get
  // an error record.
  if (context_->stop().interrupted()) {
    context_->stop().set_interrupted(false);
    logging::Warning("Validation script interrupted at stop; no status sent for the file",
                     {{"SessionUuid", record.SessionUuid},
                      {"Path", record.Path},
                      {"FileId", record.FileId},
                      {"ServerId", record.ServerId}});
    return;
  }
  if (run.ok()) return;
  logging::Error(
      fmt::format("Lua Processing failed on \"{}\" - \"{}\"", record.Path, run.message()));
  record.ErrorDescription = fmt::format("Lua error: [{}]", run.message());
  Updates->Put(record);
}

}  // namespace luaworker
