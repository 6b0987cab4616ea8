// The cost of the metrics on the per-file path and of one scrape.
//   per file: the calls one file makes (listing stamp, script start and end
//   with their two clock reads, accepted verdict, a 25th of a query and of a
//   send), on 1 thread and on 4 threads at once;
//   per scrape: rendering the whole text exposition for 1 and 8 servers.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "metrics/exposition.h"
#include "metrics/metrics.h"

namespace version {
extern const char* const Version = "bench";
extern const char* const BuildDate = "bench";
}  // namespace version

namespace {

using Clock = std::chrono::steady_clock;

// CPU time of the process: the machine may be shared, wall time would count
// other processes' turns.
double CpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

void OneFile(metrics::Metrics& m, const std::string& id, int i) {
  if (i % 25 == 0) {
    m.QueryStarted(0);
    m.QueryOk(0, 25);
  }
  m.FileReceived(0, id);
  const auto started = Clock::now();
  m.ScriptStarted();
  m.ScriptFinished(0, Clock::now() - started, metrics::ScriptOutcome::kOk);
  if (i % 25 == 0) m.UpdateSent(0, true, 25);
  m.VerdictAccepted(0, "valid", id);
}

double PerFileNs(int threads, int files) {
  metrics::Metrics m(1);
  std::vector<std::vector<std::string>> ids(threads);
  for (int t = 0; t < threads; ++t) {
    for (int i = 0; i < files; ++i) ids[t].push_back(std::to_string(t) + "-" + std::to_string(i));
  }
  const double began = CpuNs();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&m, &ids, t, files] {
      for (int i = 0; i < files; ++i) OneFile(m, ids[t][i], i);
    });
  }
  for (auto& w : workers) w.join();
  return (CpuNs() - began) / (static_cast<double>(files) * threads);  // CPU per file
}

double ScrapeUs(size_t servers, int rounds) {
  metrics::Metrics m(servers);
  for (int i = 0; i < 1000; ++i) OneFile(m, std::to_string(i), i);
  size_t bytes = 0;
  const double began = CpuNs();
  for (int i = 0; i < rounds; ++i) bytes += metrics::RenderText(m).size();
  const double us = (CpuNs() - began) / 1e3;
  std::printf("  scrape, %zu server(s): %.0f us CPU, %zu bytes\n", servers, us / rounds,
              bytes / rounds);
  return us / rounds;
}

}  // namespace

int main() {
  std::printf("metrics cost\n");
  for (int threads : {1, 4}) {
    double best = 1e9;
    for (int r = 0; r < 5; ++r) best = std::min(best, PerFileNs(threads, 200000));
    std::printf("  per file, %d thread(s) at once: %.0f ns CPU (best of 5)\n", threads, best);
  }
  ScrapeUs(1, 200);
  ScrapeUs(8, 200);
}
