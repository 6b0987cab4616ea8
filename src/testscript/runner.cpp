/*
 * Feeds one made-up file record through a script worker on its own thread and waits for it to
 * finish. Two bounded queues link the threads: one carries the record in, the other carries status
 * records out to a thread that drops them. Queues, wait group and exit signal are locals of the
 * calling thread, shared by pointer or reference, so both threads must be joined before they go
 * out of scope.
 */
#include "testscript/runner.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "conf/config.h"
#include "conf/startup_report.h"
#include "log/log.h"
#include "luaworker/lua_worker.h"
#include "luaworker/pattern_guard.h"
#include "pipeline/sync.h"
#include "util/system_error.h"
#include "version/version.h"

namespace testscript {
namespace {

using Queue = pipeline::BoundedQueue<api::FileTransferStatistic>;

constexpr size_t kFilesCapacity = 1;
constexpr size_t kUpdatesCapacity = 10;
constexpr char kSimulatedStatus[] = "validating";

}  // namespace

void Start(const api::FileTransferStatistic& fts, const conf::FlagOverrides& flags) {
  conf::ReportStartup(version::Version, version::BuildDate);
  util::Result<conf::Config> config = conf::GetConfig(flags);
  // The later uses of config rely on Fatal ending the process.
  if (!config.ok()) logging::Fatal("Error: " + config.status().message());

  pipeline::WaitGroup wait_group;
  Queue files(kFilesCapacity);
  Queue updates(kUpdatesCapacity);
  pipeline::Event exit_signal;

  // Discards the worker's status records until the queue is closed.
  std::thread drain([&updates] {
    api::FileTransferStatistic discarded;
    // Emptying the bounded queue is the loop's whole work; any result but kOk ends it.
    while (updates.Take(&discarded) == pipeline::QueueResult::kOk) {
    }
  });

  // The script thread gets a known stack, whatever the process's limit is.
  if (util::Status s = luaworker::SetScriptThreadStackSize(); !s.ok()) {
    logging::Warning("Cannot set the stack size of script threads", {{"error", s.message()}});
  }
  luaworker::LuaWorker worker;
  worker.WorkerID = 0;
  worker.ScriptPath = config->LuaFilePath;
  worker.Running = &wait_group;
  worker.ExitSignal = &exit_signal;
  worker.Files = &files;
  worker.Updates = &updates;
  worker.KeepOsExit = true;  // a one-shot run: the script may end the process
  // Counted before the thread starts, so that Wait below cannot find a zero count and return
  // early.
  wait_group.Add(1);
  std::thread worker_thread([&worker] { worker.Start(); });

  files.Put(SimulatedRecord(fts));
  files.Close();
  wait_group.Wait();

  // Closed only after the wait, since closing is what ends the drain loop and lets its join
  // return.
  updates.Close();
  drain.join();
  exit_signal.Raise();
  worker_thread.join();
}

api::FileTransferStatistic SimulatedRecord(const api::FileTransferStatistic& fts) {
  struct stat st;
  // Only the lookup must succeed, so a directory or an unreadable file passes here.
  if (::stat(fts.Path.c_str(), &st) != 0) {
    logging::Fatal("Unable to open file", {{"error", util::PathError("stat", fts.Path, errno)}});
  }
  const int64_t size = static_cast<int64_t>(st.st_size);
  api::FileTransferStatistic f;
  f.BytesContiguous = size;
  f.BytesWritten = size;
  f.Elapsed = size * 1024;
  f.FileId = kFileId;
  f.LocalId = 1;
  f.NewFile = true;
  f.Path = fts.Path;
  f.SessionUuid = kSessionUuid;
  f.Size = size;
  f.Status = kSimulatedStatus;
  f.ServerId = fts.ServerId;
  f.ServerName = fts.ServerName;
  return f;
}

}  // namespace testscript
