// transfer-sim-load: drives a transfer server the way the validator's workers
// do, as fast as it can, and reports the request rate. Each client thread
// asks for up to --batch files, then reports them all "valid" in one update,
// until a query lists nothing --idle-queries times in a row.
//
//   transfer-sim-load --url http://127.0.0.1:PORT [--clients N] [--batch N]
//                     [--user U --pass P] [--insecure] [--max-seconds S]
#include <CLI/CLI.hpp>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "api/records.h"
#include "sim_server.h"
#include "sim_time.h"

namespace {

struct Args {
  std::string url;
  int clients = 1;
  int batch = 25;
  int idle_queries = 3;
  double max_seconds = 600;
  std::string user, pass;
  bool insecure = false;
};

struct Totals {
  std::atomic<int64_t> queries{0}, updates{0}, files{0}, failures{0};
  std::atomic<int64_t> last_work_ns{0};  // end of the last update, from the start
};

// The command line, parsed into `a`.
void DefineOptions(CLI::App* app, Args* a) {
  app->add_option("--url", a->url, "the transfer server")->required();
  app->add_option("--clients", a->clients, "client threads")->check(CLI::PositiveNumber);
  app->add_option("--batch", a->batch, "files per query and update")->check(CLI::PositiveNumber);
  app->add_option("--idle-queries", a->idle_queries, "empty queries in a row that end a client")
      ->check(CLI::PositiveNumber);
  app->add_option("--max-seconds", a->max_seconds, "longest run")->check(CLI::NonNegativeNumber);
  app->add_option("--user", a->user, "basic authentication user");
  app->add_option("--pass", a->pass, "basic authentication password");
  app->add_flag("--insecure", a->insecure, "do not verify the server's certificate");
}

void Drive(const Args& a, int id, std::chrono::steady_clock::time_point start,
           std::chrono::steady_clock::time_point deadline, Totals* t) {
  httplib::Client client(a.url);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  client.set_read_timeout(60);
  if (a.insecure) client.enable_server_certificate_verification(false);
  if (!a.user.empty()) client.set_basic_auth(a.user, a.pass);

  api::ApiFilter filter;
  filter.Validation.ValidatorId = "load-" + std::to_string(id);
  filter.FileTransferFilter.FileStatuses = {"to_be_validated"};
  filter.FileTransferFilter.MaxResults = a.batch;
  int idle = 0;
  while (idle < a.idle_queries && std::chrono::steady_clock::now() < deadline) {
    filter.FileTransferFilter.MaxFileEndDate = api::Rfc3339Local(sim::SystemNowMs() / 1000);
    auto res = client.Post(sim::kQueryPath, api::ToJson(filter), "application/json");
    ++t->queries;
    api::ApiResponse listed;
    if (!res || res->status != 200 || !api::FromJson(res->body, &listed).ok()) {
      ++t->failures;
      ++idle;  // a server that keeps failing ends the run like an empty one
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    auto& files = listed.FileTransferStatisticsResult.FileTransferStatistics;
    if (files.empty()) {
      ++idle;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    idle = 0;
    api::FileTransferStatistics update;
    update.ValidatorId = filter.Validation.ValidatorId;
    for (const auto& f : files) {
      api::FileTransferStatistic u;
      u.FileId = f.FileId;
      u.SessionUuid = f.SessionUuid;
      u.Status = "valid";
      u.BytesProcessed = f.Size;
      update.Files.push_back(std::move(u));
    }
    auto put = client.Put(sim::kUpdatePath, api::ToJson(update), "application/json");
    ++t->updates;
    if (!put || put->status != 200) {
      ++t->failures;
      continue;
    }
    t->files += static_cast<int64_t>(files.size());
    int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count();
    int64_t seen = t->last_work_ns;
    while (ns > seen && !t->last_work_ns.compare_exchange_weak(seen, ns)) {
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  CLI::App app("transfer-sim-load: drives a transfer server as the validator's workers do");
  DefineOptions(&app, &a);
  CLI11_PARSE(app, argc, argv);
  Totals totals;
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + std::chrono::milliseconds(static_cast<int64_t>(a.max_seconds * 1000));
  std::vector<std::thread> threads;
  for (int i = 0; i < a.clients; ++i) {
    threads.emplace_back(Drive, std::cref(a), i, start, deadline, &totals);
  }
  for (auto& th : threads) th.join();
  // Up to the last update: the idle queries at the end are not part of the rate.
  double seconds = static_cast<double>(std::max<int64_t>(totals.last_work_ns, 1)) / 1e9;
  int64_t requests = totals.queries + totals.updates - a.clients * a.idle_queries;
  std::printf(
      "files %lld, queries %lld, updates %lld, failures %lld, %.3f s, %.0f requests/s, "
      "%.0f files/s\n",
      static_cast<long long>(totals.files.load()), static_cast<long long>(totals.queries.load()),
      static_cast<long long>(totals.updates.load()), static_cast<long long>(totals.failures.load()),
      seconds, requests / seconds, totals.files / seconds);
  return totals.failures == 0 ? 0 : 1;
}
