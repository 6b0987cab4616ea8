#include "service/validator_main.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "apiworker/api_worker.h"
#include "client/api_client.h"
#include "conf/startup_report.h"
#include "log/log.h"
#include "luaworker/lua_worker.h"
#include "luaworker/pattern_guard.h"
#include "luaworker/script_source.h"
#include "service/script_reload.h"
#include "updateworker/update_worker.h"

namespace service {
namespace {

constexpr size_t kWorkQueueCapacity = 100;
constexpr size_t kUpdateQueueCapacity = 100;

// The stop's last resort: how long after the script runs' grace the stop
// waits for a worker whose run no stop check reaches (a finaliser or a hook
// function that loops with the interpreter's hooks off, a library call that
// retries its system call for ever) before it abandons the worker. The
// daemon then sends every verdict it holds and ends (status 0) without
// joining the abandoned threads; their runs' children have been ended by
// their watchdogs at the grace's end.
constexpr auto kAbandonAfterGrace = std::chrono::seconds(2);

// The run context: lives for one run of ValidatorMain.
struct RunContext {
  conf::Config config;
  pipeline::WaitGroup api_running;
  pipeline::WaitGroup lua_running;
  pipeline::WaitGroup updater_running;
  pipeline::BoundedQueue<api::FileTransferStatistic> workq{kWorkQueueCapacity};
  pipeline::BoundedQueue<api::FileTransferStatistic> updates{kUpdateQueueCapacity};
  pipeline::Event updater_done;
  luaworker::ScriptSource script{config.LuaFilePath};

  explicit RunContext(const conf::Config& c) : config(c) {}
};

// The servers behind the pipeline's APIClient.
class ClientServers final : public TransferServers {
 public:
  explicit ClientServers(std::unique_ptr<client::APIClient> client) : client_(std::move(client)) {}

  std::vector<int64_t> ServerIDs() const override { return client_->ServerIDs(); }
  std::string ServerURL(int64_t id) const override {
    util::Result<std::string> url = client_->ServerURL(id);
    return url.ok() ? url.value() : "";
  }
  std::string ServerName(int64_t id) const override {
    util::Result<std::string> name = client_->ServerName(id);
    return name.ok() ? name.value() : "";
  }
  api::ApiResponse RequestTransfers(int64_t id, pipeline::Event* stop,
                                    client::QueryResult* result) override {
    return client_->RequestTransfers(
        id, nullptr, [stop] { return stop->IsRaised(); }, result);
  }
  int64_t UpdateFilesStatus(int64_t id, const api::FileTransferStatistics& body,
                            util::Status* err) override {
    return client_->UpdateFilesStatus(id, body, err);
  }

 private:
  std::unique_ptr<client::APIClient> client_;
};

// Tells `m` how a query ended and stamps the files it listed.
void CountQuery(metrics::Metrics* m, int64_t id, client::QueryResult result,
                const api::ApiResponse& response) {
  const auto& files = response.FileTransferStatisticsResult.FileTransferStatistics;
  switch (result) {
    case client::QueryResult::kOk:
      for (const api::FileTransferStatistic& f : files) m->FileReceived(id, f.FileId);
      m->QueryOk(id, files.size());
      break;
    case client::QueryResult::kAborted:
      break;
    case client::QueryResult::kTransport:
      m->QueryFailed(id, metrics::PollFailure::kTransport);
      break;
    case client::QueryResult::kHttpStatus:
      m->QueryFailed(id, metrics::PollFailure::kHttpStatus);
      break;
    case client::QueryResult::kBadAnswer:
      m->QueryFailed(id, metrics::PollFailure::kBadAnswer);
      break;
  }
}

// Tells `m` how a status update send ended, and of each record it accepted.
void CountSend(metrics::Metrics* m, int64_t id, const api::FileTransferStatistics& body,
               int64_t code, const util::Status& err) {
  const bool accepted = err.ok() && code >= 200 && code <= 299;
  m->UpdateSent(id, accepted, body.Files.size());
  if (!accepted) return;
  for (const api::FileTransferStatistic& f : body.Files) m->VerdictAccepted(id, f.Status, f.FileId);
}

// Waits for the script workers; once the exit signal has been raised, for
// at most their grace and kAbandonAfterGrace, then names each worker still
// running, and its file, in an error line. Returns false when it abandoned
// any.
bool WaitForScriptWorkers(pipeline::WaitGroup& running,
                          const std::vector<std::unique_ptr<luaworker::LuaWorker>>& workers,
                          const pipeline::Event& exit_signal) {
  if (!exit_signal.IsRaised() || workers.empty()) {
    running.Wait();
    return true;
  }
  const auto bound = exit_signal.RaisedAt() + workers.front()->StopGrace + kAbandonAfterGrace;
  if (running.WaitUntil(bound)) return true;
  bool all_done = true;
  for (const auto& w : workers) {
    if (w->Finished()) continue;
    all_done = false;
    logging::Error("Script worker abandoned at stop: its run is beyond the stop's reach; no status "
                   "sent for its file",
                   {{"WorkerId", w->WorkerID}, {"Path", w->CurrentPath()}});
  }
  return all_done;
}

}  // namespace

void ValidatorMain(const conf::Config& config, pipeline::Event* exit_signal,
                   metrics::Metrics* metrics, HangupActions* hangups) {
  ValidatorMain(
      config, exit_signal,
      [](conf::Config* run_config) {
        return std::make_unique<ClientServers>(client::APIClient::New(run_config));
      },
      metrics, hangups);
}

void ValidatorMain(const conf::Config& config, pipeline::Event* exit_signal,
                   const TransferServersFactory& make_servers, metrics::Metrics* metrics,
                   HangupActions* hangups) {
  auto ctx = std::make_unique<RunContext>(config);

  logging::Info(
      fmt::format("Starting with config: {}", conf::ConfigForLog(conf::RedactConfig(ctx->config))));
  conf::ReportConfigWarnings(ctx->config);

  std::unique_ptr<TransferServers> servers = make_servers(&ctx->config);
  std::vector<int64_t> ids = servers->ServerIDs();
  logging::Debug(fmt::format("Started the following apiclients: [{}]", fmt::join(ids, " ")));

  // Script threads get a known stack, whatever the process's limit is.
  if (util::Status s = luaworker::SetScriptThreadStackSize(); !s.ok()) {
    logging::Warning("Cannot set the stack size of script threads", {{"error", s.message()}});
  }
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<apiworker::APIWorker>> api_workers;
  for (int64_t id : ids) {
    logging::Debug(fmt::format("Starting api worker {}", id));
    auto w = std::make_unique<apiworker::APIWorker>();
    w->WorkerID = id;
    TransferServers* s = servers.get();
    w->RequestTransferFunc = [s, id, exit_signal, metrics] {
      logging::Debug(fmt::format("Request transfer func api worker {}", id));
      if (metrics != nullptr) metrics->QueryStarted(id);
      client::QueryResult result = client::QueryResult::kOk;
      api::ApiResponse response = s->RequestTransfers(id, exit_signal, &result);
      if (metrics != nullptr) CountQuery(metrics, id, result, response);
      return response;
    };
    w->Running = &ctx->api_running;
    w->ExitSignal = exit_signal;
    w->OutputChannel = &ctx->workq;
    ctx->api_running.Add(1);
    threads.emplace_back(&apiworker::APIWorker::Start, w.get());
    api_workers.push_back(std::move(w));
  }

  // One script for every worker, reloaded on SIGHUP while they run.
  LoadScriptAtStart(&ctx->script, metrics);
  if (hangups != nullptr) {
    hangups->SetScriptReload([s = &ctx->script, metrics] { ReloadScript(s, metrics); });
  }
  std::vector<std::thread> lua_threads;
  std::vector<std::unique_ptr<luaworker::LuaWorker>> lua_workers;
  for (int64_t i = 0; i < ctx->config.MaxRoutines; ++i) {
    auto w = std::make_unique<luaworker::LuaWorker>();
    w->WorkerID = i;
    w->Script = &ctx->script;
    w->ScriptPath = ctx->config.LuaFilePath;
    w->Running = &ctx->lua_running;
    w->ExitSignal = exit_signal;
    w->Files = &ctx->workq;
    w->Updates = &ctx->updates;
    w->Metrics = metrics;
    ctx->lua_running.Add(1);
    lua_threads.emplace_back(&luaworker::LuaWorker::Start, w.get());
    lua_workers.push_back(std::move(w));
  }

  updateworker::UpdateWorker updater;
  updater.WorkerID = 0;
  updater.ValidatorID = ctx->config.ValidatorID;
  updater.UpdateBatchSize = ctx->config.UpdateBatchSize;
  updater.UpdateMaxInterval = ctx->config.UpdateMaxInterval;
  for (int64_t id : ids) {
    updater.ServerURLs.push_back(servers->ServerURL(id));
    updater.ServerNames.push_back(servers->ServerName(id));
  }
  // The last send at the stop is not aborted: it keeps its own time-out.
  updater.UpdateFilesStatusFunc = [s = servers.get(), metrics](
                                      int64_t id, const api::FileTransferStatistics& body,
                                      util::Status* err) {
    int64_t code = s->UpdateFilesStatus(id, body, err);
    if (metrics != nullptr) CountSend(metrics, id, body, code, err ? *err : util::Status::Ok());
    return code;
  };
  updater.Running = &ctx->updater_running;
  updater.ExitSignal = &ctx->updater_done;
  updater.Updates = &ctx->updates;
  ctx->updater_running.Add(1);
  threads.emplace_back(&updateworker::UpdateWorker::Start, &updater);

  if (metrics != nullptr) {
    metrics->SetQueueProbe([q = ctx.get()](int64_t* work, int64_t* update) {
      *work = static_cast<int64_t>(q->workq.size());
      *update = static_cast<int64_t>(q->updates.size());
    });
  }

  // The stop: polling workers end on the exit signal; then the work queue is
  // closed, the script workers finish, and the update worker stops last.
  ctx->api_running.Wait();
  ctx->workq.Close();
  const bool abandoned = !WaitForScriptWorkers(ctx->lua_running, lua_workers, *exit_signal);
  if (hangups != nullptr) hangups->SetScriptReload(nullptr);
  ctx->updater_done.Raise();
  ctx->updater_running.Wait();
  for (auto& t : threads) t.join();
  if (metrics != nullptr) metrics->SetQueueProbe(nullptr);
  if (abandoned) {
    // The abandoned threads still use the workers and the queues: the
    // process ends here, every verdict sent, without unwinding them.
    logging::Info("Validator stopped");
    std::_Exit(0);
  }
  for (auto& t : lua_threads) t.join();
  logging::Info("Validator stopped");
}

}  // namespace service
