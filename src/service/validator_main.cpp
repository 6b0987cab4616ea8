#include "service/validator_main.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <memory>
#include <thread>
#include <vector>

#include "apiworker/api_worker.h"
#include "client/api_client.h"
#include "conf/log.h"
#include "luaworker/lua_worker.h"
#include "updateworker/update_worker.h"

namespace service {
namespace {

constexpr size_t kWorkQueueCapacity = 100;
constexpr size_t kUpdateQueueCapacity = 100;

// The run context: lives for one run of ValidatorMain.
struct validatorCtx {
  conf::Config config;
  WaitGroup apiWG;
  WaitGroup luaWG;
  WaitGroup updaterWG;
  BoundedQueue<api::FileTransferStatistic> workq{kWorkQueueCapacity};
  BoundedQueue<api::FileTransferStatistic> updates{kUpdateQueueCapacity};
  Event updaterDone;
};

}  // namespace

void ValidatorMain(const conf::Config& config, Event* exit_signal) {
  auto ctx = std::make_unique<validatorCtx>();
  ctx->config = config;

  logging::Info(
      fmt::format("Starting with config: {}", conf::FormatPlusV(conf::RedactConfig(ctx->config))));

  std::unique_ptr<client::APIClient> api_client = client::APIClient::New(&ctx->config);
  std::vector<int64_t> ids = api_client->ServerIDs();
  logging::Debug(fmt::format("Started the following apiclients: [{}]", fmt::join(ids, " ")));

  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<apiworker::APIWorker>> api_workers;
  for (int64_t id : ids) {
    logging::Debug(fmt::format("Starting api worker {}", id));
    auto w = std::make_unique<apiworker::APIWorker>();
    w->WorkerID = id;
    client::APIClient* c = api_client.get();
    w->RequestTransferFunc = [c, id](util::Status* err) {
      logging::Debug(fmt::format("Request transfer func api worker {}", id));
      return c->RequestTransfers(id, err);
    };
    w->WaitGroup = &ctx->apiWG;
    w->ExitSignal = exit_signal;
    w->OutputChannel = &ctx->workq;
    ctx->apiWG.Add(1);
    threads.emplace_back(&apiworker::APIWorker::Start, w.get());
    api_workers.push_back(std::move(w));
  }

  std::vector<std::unique_ptr<luaworker::LuaWorker>> lua_workers;
  for (int64_t i = 0; i < ctx->config.MaxRoutines; ++i) {
    auto w = std::make_unique<luaworker::LuaWorker>();
    w->WorkerID = i;
    w->ScriptPath = ctx->config.LuaFilePath;
    w->WaitGroup = &ctx->luaWG;
    w->ExitSignal = exit_signal;
    w->Files = &ctx->workq;
    w->Updates = &ctx->updates;
    ctx->luaWG.Add(1);
    threads.emplace_back(&luaworker::LuaWorker::Start, w.get());
    lua_workers.push_back(std::move(w));
  }

  updateworker::UpdateWorker updater;
  updater.WorkerID = 0;
  updater.ValidatorID = ctx->config.ValidatorID;
  updater.UpdateBatchSize = ctx->config.UpdateBatchSize;
  updater.UpdateMaxInterval = ctx->config.UpdateMaxInterval;
  updater.APIClient = api_client.get();
  updater.WaitGroup = &ctx->updaterWG;
  updater.ExitSignal = &ctx->updaterDone;
  updater.Updates = &ctx->updates;
  ctx->updaterWG.Add(1);
  threads.emplace_back(&updateworker::UpdateWorker::Start, &updater);

  // The stop: polling workers end on the exit signal; then the work queue is
  // closed, the script workers finish, and the update worker stops last.
  ctx->apiWG.Wait();
  ctx->workq.Close();
  ctx->luaWG.Wait();
  ctx->updaterDone.Raise();
  ctx->updaterWG.Wait();
  for (auto& t : threads) t.join();
  logging::Info("Validator stopped");
}

}  // namespace service
