#include "service/validator_main.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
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
#include "pipeline/delivery.h"
#include "service/delivery_bound.h"
#include "service/script_reload.h"
#include "service/sd_notify.h"
#include "updateworker/update_worker.h"

namespace service {
namespace {

constexpr size_t kWorkQueueCapacity = 100;
constexpr size_t kUpdateQueueCapacity = 100;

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
    // A failed lookup becomes an empty string, as the interface has no way to return an error
    // here.
    return url.ok() ? url.value() : "";
  }
  std::string ServerName(int64_t id) const override {
    util::Result<std::string> name = client_->ServerName(id);
    return name.ok() ? name.value() : "";
  }
  api::ApiResponse RequestTransfers(int64_t id, pipeline::Event* stop,
                                    client::QueryResult* result) override {
    // The client gets a predicate instead of the event, so a stop takes effect when the client
    // next asks.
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
    // A query cut short counts as neither a success nor a failure.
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
  // Success needs both no transport error and a 2xx code: 204 is accepted, while 304, or 0 for no
  // answer, is not.
  const bool accepted = err.ok() && code >= 200 && code <= 299;
  m->UpdateSent(id, accepted, body.Files.size());
  // A refused body still counts as one send above, but none of its records counts as a verdict.
  if (!accepted) return;
  for (const api::FileTransferStatistic& f : body.Files) m->VerdictAccepted(id, f.Status, f.FileId);
}

// The pipeline of one run: the run context, the servers and every worker with
// its thread. Lives on ValidatorMain's stack and is gone when it returns.
struct Pipeline {
  std::unique_ptr<RunContext> ctx;  // made by MakeServers
  std::unique_ptr<TransferServers> servers;
  std::vector<int64_t> ids;
  // Whether each server's verdicts reach it: the update worker tells, the
  // polling workers and the health check read.
  std::unique_ptr<pipeline::DeliveryState> delivery;
  metrics::Metrics* metrics = nullptr;  // optional
  pipeline::Event* exit_signal = nullptr;
  ServiceNotifier* notifier = nullptr;  // told of every query and send that ended
  std::vector<std::unique_ptr<apiworker::APIWorker>> api_workers;
  std::vector<std::unique_ptr<luaworker::LuaWorker>> lua_workers;
  updateworker::UpdateWorker updater;
  std::vector<std::thread> threads;
};

// Start steps 1-5: the run's copy of the configuration, its start-up lines and
// the servers (renumbered by position).
void MakeServers(Pipeline* p, const conf::Config& config,
                 const TransferServersFactory& make_servers) {
  p->ctx = std::make_unique<RunContext>(config);
  logging::Info(fmt::format("Starting with config: {}",
                            conf::ConfigForLog(conf::RedactConfig(p->ctx->config))));
  conf::ReportConfigWarnings(p->ctx->config);

  p->servers = make_servers(&p->ctx->config);
  p->ids = p->servers->ServerIDs();
  logging::Debug(fmt::format("Started the following apiclients: [{}]", fmt::join(p->ids, " ")));
  p->delivery = std::make_unique<pipeline::DeliveryState>(p->ids.size());
  if (p->metrics != nullptr) p->metrics->SetDelivery(p->delivery.get());
}

// Threads started from here on get a known stack (a process-wide default),
// whatever the process's limit is: the script workers need it.
void SizeThreadStacks() {
  if (util::Status s = luaworker::SetScriptThreadStackSize(); !s.ok()) {
    logging::Warning("Cannot set the stack size of script threads", {{"error", s.message()}});
  }
}

// One polling worker per server, each on a thread of its own.
void StartPollingWorkers(Pipeline* p) {
  const std::chrono::milliseconds delivery_bound = DeliveryBoundFromEnvironment();
  for (int64_t id : p->ids) {
    logging::Debug(fmt::format("Starting api worker {}", id));
    auto w = std::make_unique<apiworker::APIWorker>();
    w->WorkerID = id;
    w->RequestTransferFunc = [s = p->servers.get(), id, exit_signal = p->exit_signal,
                              metrics = p->metrics, notifier = p->notifier] {
      logging::Debug(fmt::format("Request transfer func api worker {}", id));
      if (metrics != nullptr) metrics->QueryStarted(id);
      client::QueryResult result = client::QueryResult::kOk;
      api::ApiResponse response = s->RequestTransfers(id, exit_signal, &result);
      if (metrics != nullptr) CountQuery(metrics, id, result, response);
      notifier->Moved();
      return response;
    };
    w->Running = &p->ctx->api_running;
    w->ExitSignal = p->exit_signal;
    w->OutputChannel = &p->ctx->workq;
    w->Delivery = p->delivery.get();
    w->DeliveryBound = delivery_bound;
    p->ctx->api_running.Add(1);
    p->threads.emplace_back(&apiworker::APIWorker::Start, w.get());
    p->api_workers.push_back(std::move(w));
  }
}

// One script for every worker, read and compiled before they start and
// reloaded on SIGHUP (`hangups`, optional) while they run.
void LoadScript(Pipeline* p, HangupActions* hangups) {
  LoadScriptAtStart(&p->ctx->script, p->metrics);
  if (hangups != nullptr) {
    hangups->SetScriptReload(
        [s = &p->ctx->script, metrics = p->metrics] { ReloadScript(s, metrics); });
  }
}

// `MaxRoutines` script workers, each on a thread of its own.
void StartScriptWorkers(Pipeline* p) {
  for (int64_t i = 0; i < p->ctx->config.MaxRoutines; ++i) {
    auto w = std::make_unique<luaworker::LuaWorker>();
    w->WorkerID = i;
    w->Script = &p->ctx->script;
    w->ScriptPath = p->ctx->config.LuaFilePath;
    w->Running = &p->ctx->lua_running;
    w->ExitSignal = p->exit_signal;
    w->Files = &p->ctx->workq;
    w->Updates = &p->ctx->updates;
    w->Metrics = p->metrics;
    p->ctx->lua_running.Add(1);
    p->threads.emplace_back(&luaworker::LuaWorker::Start, w.get());
    p->lua_workers.push_back(std::move(w));
  }
}

// The one status update worker, on a thread of its own.
void StartUpdateWorker(Pipeline* p) {
  updateworker::UpdateWorker& u = p->updater;
  u.WorkerID = 0;
  u.ValidatorID = p->ctx->config.ValidatorID;
  u.UpdateBatchSize = p->ctx->config.UpdateBatchSize;
  u.UpdateMaxInterval = p->ctx->config.UpdateMaxInterval;
  for (int64_t id : p->ids) {
    u.ServerURLs.push_back(p->servers->ServerURL(id));
    u.ServerNames.push_back(p->servers->ServerName(id));
  }
  // The last send at the stop is not aborted: it keeps its own time-out.
  u.UpdateFilesStatusFunc = [s = p->servers.get(), metrics = p->metrics, notifier = p->notifier](
                                int64_t id, const api::FileTransferStatistics& body,
                                util::Status* err) {
    int64_t code = s->UpdateFilesStatus(id, body, err);
    if (metrics != nullptr) CountSend(metrics, id, body, code, err ? *err : util::Status::Ok());
    notifier->Moved();
    return code;
  };
  u.Running = &p->ctx->updater_running;
  u.ExitSignal = &p->ctx->updater_done;
  u.Updates = &p->ctx->updates;
  u.Delivery = p->delivery.get();
  p->ctx->updater_running.Add(1);
  p->threads.emplace_back(&updateworker::UpdateWorker::Start, &u);
}

// Lets the metrics read the depths of both queues while the pipeline runs.
void ShowQueues(Pipeline* p) {
  if (p->metrics == nullptr) return;
  p->metrics->SetQueueProbe([q = p->ctx.get()](int64_t* work, int64_t* update) {
    *work = static_cast<int64_t>(q->workq.size());
    *update = static_cast<int64_t>(q->updates.size());
  });
}

// The stop, in order: polling workers end on the exit signal; then the work
// queue is closed, the script workers finish, and the update worker stops
// last, after it has sent what the script workers queued.
void StopInOrder(Pipeline* p, HangupActions* hangups) {
  RunContext* ctx = p->ctx.get();
  ctx->api_running.Wait();
  ctx->workq.Close();
  ctx->lua_running.Wait();
  if (hangups != nullptr) hangups->SetScriptReload(nullptr);
  ctx->updater_done.Raise();
  ctx->updater_running.Wait();
}

// Joins every worker thread and lets go of the queues.
void JoinWorkers(Pipeline* p) {
  for (std::thread& t : p->threads) t.join();
  if (p->metrics != nullptr) {
    p->metrics->SetQueueProbe(nullptr);
    p->metrics->SetDelivery(nullptr);
  }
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
  ServiceNotifier notifier(NotifySettingsFromEnvironment(), exit_signal);
  Pipeline p;
  p.exit_signal = exit_signal;
  p.metrics = metrics;
  p.notifier = &notifier;

  MakeServers(&p, config, make_servers);
  SizeThreadStacks();
  StartPollingWorkers(&p);
  LoadScript(&p, hangups);
  StartScriptWorkers(&p);
  StartUpdateWorker(&p);
  ShowQueues(&p);
  notifier.Ready();

  StopInOrder(&p, hangups);
  JoinWorkers(&p);
  logging::Info("Validator stopped");
}

}  // namespace service
