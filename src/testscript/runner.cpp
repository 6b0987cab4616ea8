#include "testscript/runner.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "conf/config.h"
#include "conf/log.h"
#include "luaworker/lua_worker.h"
#include "service/sync.h"

namespace testscript {
namespace {

using Queue = service::BoundedQueue<api::FileTransferStatistic>;

constexpr size_t kFilesCapacity = 1;
constexpr size_t kUpdatesCapacity = 10;
constexpr char kSimulatedStatus[] = "validating";

}  // namespace

util::Result<std::string> Start(const api::FileTransferStatistic& fts) {
  util::Result<conf::Config> config = conf::GetConfig();
  if (!config.ok()) logging::Fatal("Error: " + config.status().message());

  service::WaitGroup wait_group;
  Queue files(kFilesCapacity);
  Queue updates(kUpdatesCapacity);
  service::Event exit_signal;

  // Discards the worker's status records until the queue is closed.
  std::thread drain([&updates] {
    api::FileTransferStatistic discarded;
    while (updates.Take(&discarded) == service::QueueResult::kOk) {
    }
  });

  luaworker::LuaWorker worker;
  worker.WorkerID = 0;
  worker.ScriptPath = config->LuaFilePath;
  worker.WaitGroup = &wait_group;
  worker.ExitSignal = &exit_signal;
  worker.Files = &files;
  worker.Updates = &updates;
  wait_group.Add(1);
  std::thread worker_thread([&worker] { worker.Start(); });

  files.Put(generateFTS(fts));
  files.Close();
  wait_group.Wait();

  updates.Close();
  drain.join();
  exit_signal.Raise();
  worker_thread.join();
  return std::string();
}

api::FileTransferStatistic generateFTS(const api::FileTransferStatistic& fts) {
  struct stat st;
  if (::stat(fts.Path.c_str(), &st) != 0) {
    logging::Fatal("Unable to open file",
                   {{"error", fmt::format("stat {}: {}", fts.Path, std::strerror(errno))}});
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
