/*
 * Turns the counters held in a Metrics object into two answers: the Prometheus text page and a
 * health verdict with one or more lines of explanation. RenderText collects metric families in a
 * vector, fills them through AddValue and AddHistogram, and serializes the vector at the end.
 * CheckHealth reads the same per-server counters but compares their steady-clock stamps with a
 * time window. Both take the Metrics as const and keep nothing between calls.
 */
#include "metrics/exposition.h"

#include <dirent.h>
#include <fmt/format.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <vector>

#include "version/version.h"

namespace metrics {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Relaxed loads are enough because each counter is reported by itself. They give no order between
// counters, so one page may show a counter already advanced and a related one not yet.
constexpr auto kRelaxed = std::memory_order_relaxed;

MetricFamily Family(std::string name, std::string help, MetricType type) {
  MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  return f;
}

// The family's type must be set before the call, since it picks the member that receives the
// value. Every type but Counter lands in the gauge member, so a histogram has to go through
// AddHistogram.
void AddValue(MetricFamily* f, std::vector<ClientMetric::Label> labels, double value) {
  ClientMetric m;
  m.label = std::move(labels);
  if (f->type == MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  f->metric.push_back(std::move(m));
}

// Works from one Snapshot, so the buckets, count and sum in a sample come from the same read. The
// counts are already cumulative and are copied as they are, not summed again.
void AddHistogram(MetricFamily* f, const DurationHistogram& h) {
  DurationHistogram::Snapshot s = h.Read();
  ClientMetric m;
  for (size_t i = 0; i < DurationHistogram::kBounds.size(); ++i) {
    m.histogram.bucket.push_back({s.cumulative[i], DurationHistogram::kBounds[i]});
  }
  // The format wants a last bucket without an upper bound whose count equals the sample count;
  // both are taken from the last cumulative entry, so they agree.
  m.histogram.bucket.push_back({s.cumulative.back(), std::numeric_limits<double>::infinity()});
  m.histogram.sample_count = s.cumulative.back();
  m.histogram.sample_sum = s.sum_seconds;
  f->metric.push_back(std::move(m));
}

// Zero stays zero, which the timestamp gauges use for "none yet"; 1500000000 becomes 1.5.
double Seconds(int64_t unix_ns) { return static_cast<double>(unix_ns) / 1e9; }

// Process metrics from /proc/self; a value that cannot be read is left out.
void AddProcess(std::vector<MetricFamily>* out, const Metrics& m) {
  // The start time comes from the Metrics object, not from the system, so this family is present
  // even when the reads below fail.
  auto start = Family("process_start_time_seconds",
                      "Start time of the process since unix epoch in seconds.", MetricType::Gauge);
  AddValue(&start, {}, std::chrono::duration<double>(m.start_time().time_since_epoch()).count());
  out->push_back(std::move(start));

  rusage ru{};
  if (getrusage(RUSAGE_SELF, &ru) == 0) {
    auto cpu = Family("process_cpu_seconds_total",
                      "Total user and system CPU time spent in seconds.", MetricType::Counter);
    // The microseconds of both parts are added before the division, so a sum above one second
    // carries over: 1 s + 2 s with 700000 + 600000 us gives 3 + 1.3 = 4.3.
    double s = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
               static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    AddValue(&cpu, {}, s);
    out->push_back(std::move(cpu));
  }
  // The "e" opens the file close-on-exec, so a program started by another thread meanwhile does
  // not inherit the descriptor.
  if (FILE* f = std::fopen("/proc/self/statm", "re")) {
    unsigned long size = 0, resident = 0;
    // The first two fields are the total and the resident size, in pages. Both must parse, or
    // neither family is added.
    if (std::fscanf(f, "%lu %lu", &size, &resident) == 2) {
      // Converts pages to bytes: 250 pages of 4096 bytes are reported as 1024000.
      const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
      auto vm = Family("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                       MetricType::Gauge);
      AddValue(&vm, {}, static_cast<double>(size) * page);
      out->push_back(std::move(vm));
      auto rss = Family("process_resident_memory_bytes", "Resident memory size in bytes.",
                        MetricType::Gauge);
      AddValue(&rss, {}, static_cast<double>(resident) * page);
      out->push_back(std::move(rss));
    }
    std::fclose(f);
  }
  if (DIR* d = opendir("/proc/self/fd")) {
    int n = 0;
    while (dirent* e = readdir(d)) {
      // Entries are named by descriptor number, so the dot test drops just "." and "..".
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    auto fds = Family("process_open_fds", "Number of open file descriptors.", MetricType::Gauge);
    AddValue(&fds, {}, n - 1);  // less the directory's own descriptor
    out->push_back(std::move(fds));
  }
  rlimit rl{};
  // An unlimited setting is left out, since RLIM_INFINITY would otherwise appear as a huge but
  // real-looking limit.
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    auto max =
        Family("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge);
    AddValue(&max, {}, static_cast<double>(rl.rlim_cur));
    out->push_back(std::move(max));
  }
}

}  // namespace

std::string RenderText(const Metrics& m) {
  std::vector<MetricFamily> out;
  const std::string p = "quillon_validator_";

  auto info = Family(p + "build_info", "Version and build date of the running validator.",
                     MetricType::Gauge);
  // The facts are in the labels; the value is a constant 1.
  AddValue(&info, {{"build_date", version::BuildDate}, {"version", version::Version}}, 1);
  out.push_back(std::move(info));
  AddProcess(&out, m);

  // Joined on `server` by dashboards: the position's name and URL.
  auto server_info = Family(p + "server_info", "Name and URL (without credentials) of each server.",
                            MetricType::Gauge);
  // Stops at the shorter of the two lists. The index becomes the `server` label, the same one the
  // per-server counters below use, so both must keep the same order.
  for (size_t i = 0; i < m.info().servers.size() && i < m.server_count(); ++i) {
    const ServerInfo& s = m.info().servers[i];
    // With the value 1, multiplying by this series in a query adds the name and URL labels without
    // changing the other number.
    AddValue(&server_info, {{"name", s.name}, {"server", std::to_string(i)}, {"url", s.url}}, 1);
  }
  out.push_back(std::move(server_info));

  // The per-server families are created before the loop and pushed after it, because the text
  // format needs all samples of a family together under one header.
  auto received = Family(p + "files_received_total", "Files listed by the server's file queries.",
                         MetricType::Counter);
  auto polls = Family(p + "polls_total", "File queries by result.", MetricType::Counter);
  auto poll_failures = Family(p + "poll_failures_total", "Failed file queries by reason class.",
                              MetricType::Counter);
  auto last_poll =
      Family(p + "last_successful_poll_timestamp_seconds",
             "Time of the last successful file query (0: none yet).", MetricType::Gauge);
  auto sends =
      Family(p + "update_sends_total", "Status update sends by result.", MetricType::Counter);
  auto records = Family(p + "update_records_sent_total",
                        "Status records in sends the server accepted.", MetricType::Counter);
  auto last_update =
      Family(p + "last_successful_update_timestamp_seconds",
             "Time of the last accepted status update send (0: none yet).", MetricType::Gauge);
  auto verdicts = Family(p + "verdicts_total", "Status records the server accepted, by status.",
                         MetricType::Counter);
  auto failures = Family(p + "script_failures_total", "Script runs that ended in a Lua error.",
                         MetricType::Counter);
  auto interrupted = Family(p + "scripts_interrupted_total", "Script runs interrupted at the stop.",
                            MetricType::Counter);
  auto progress = Family(p + "progress_reports_total",
                         "Progress records (status \"validating\") the server accepted.",
                         MetricType::Counter);
  auto no_verdict = Family(p + "runs_without_verdict_total",
                           "Script runs that ended without a final status for their file.",
                           MetricType::Counter);
  for (size_t i = 0; i < m.server_count(); ++i) {
    const ServerCounters& s = m.server(i);
    const std::string id = std::to_string(i);
    AddValue(&received, {{"server", id}}, static_cast<double>(s.files_received.load(kRelaxed)));
    // The failed total is summed from the same loads that give the samples by reason, so the two
    // agree within a page: reasons of 2, 0 and 3 give 5.
    uint64_t failed = 0;
    for (size_t r = 0; r < s.polls_failed.size(); ++r) {
      const uint64_t n = s.polls_failed[r].load(kRelaxed);
      failed += n;
      // The position in polls_failed is cast to the enum, so the array must follow the enum's
      // order. Reasons with a zero count are written too.
      AddValue(
          &poll_failures,
          {{"reason", std::string(PollFailureName(static_cast<PollFailure>(r)))}, {"server", id}},
          static_cast<double>(n));
    }
    AddValue(&polls, {{"result", "failed"}, {"server", id}}, static_cast<double>(failed));
    AddValue(&polls, {{"result", "ok"}, {"server", id}},
             static_cast<double>(s.polls_ok.load(kRelaxed)));
    AddValue(&last_poll, {{"server", id}}, Seconds(s.last_ok_poll_unix_ns.load(kRelaxed)));
    AddValue(&sends, {{"result", "failed"}, {"server", id}},
             static_cast<double>(s.update_sends_failed.load(kRelaxed)));
    AddValue(&sends, {{"result", "ok"}, {"server", id}},
             static_cast<double>(s.update_sends_ok.load(kRelaxed)));
    AddValue(&records, {{"server", id}}, static_cast<double>(s.records_sent.load(kRelaxed)));
    AddValue(&last_update, {{"server", id}}, Seconds(s.last_ok_update_unix_ns.load(kRelaxed)));
    // verdicts and kVerdictStatuses are parallel: slot v counts the status named at v.
    for (size_t v = 0; v < kVerdictStatuses.size(); ++v) {
      AddValue(&verdicts, {{"server", id}, {"status", std::string(kVerdictStatuses[v])}},
               static_cast<double>(s.verdicts[v].load(kRelaxed)));
    }
    AddValue(&failures, {{"server", id}}, static_cast<double>(s.script_failures.load(kRelaxed)));
    AddValue(&interrupted, {{"server", id}},
             static_cast<double>(s.scripts_interrupted.load(kRelaxed)));
    AddValue(&progress, {{"server", id}}, static_cast<double>(s.progress_reports.load(kRelaxed)));
    AddValue(&no_verdict, {{"server", id}},
             static_cast<double>(s.runs_without_verdict.load(kRelaxed)));
  }
  // A per-server family created above must also be listed here, or it does not reach the page.
  // Pointers let each one be moved out; the locals must not be used afterwards.
  for (auto* f : {&received, &polls, &poll_failures, &last_poll, &sends, &records, &last_update,
                  &verdicts, &failures, &interrupted, &progress, &no_verdict}) {
    out.push_back(std::move(*f));
  }

  int64_t work = 0, update = 0;
  m.ReadQueues(&work, &update);
  auto queues =
      Family(p + "queue_depth", "Records waiting in a pipeline queue.", MetricType::Gauge);
  AddValue(&queues, {{"queue", "update"}}, static_cast<double>(update));
  AddValue(&queues, {{"queue", "work"}}, static_cast<double>(work));
  out.push_back(std::move(queues));
  auto busy =
      Family(p + "busy_script_workers", "Script workers running a script now.", MetricType::Gauge);
  AddValue(&busy, {}, static_cast<double>(m.busy_scripts()));
  out.push_back(std::move(busy));
  auto workers = Family(p + "script_workers", "Script workers configured (MaxRoutines).",
                        MetricType::Gauge);
  AddValue(&workers, {}, static_cast<double>(m.info().script_workers));
  out.push_back(std::move(workers));

  // The two histograms carry no server label: each covers all servers together.
  auto script = Family(p + "script_duration_seconds", "Run time of the script for one file.",
                       MetricType::Histogram);
  AddHistogram(&script, m.script_duration());
  out.push_back(std::move(script));
  auto verdict = Family(p + "verdict_latency_seconds",
                        "Time from a file's listing to the server accepting its verdict.",
                        MetricType::Histogram);
  AddHistogram(&verdict, m.receive_to_accept());
  out.push_back(std::move(verdict));

  std::ostringstream text;
  prometheus::TextSerializer().Serialize(text, out);
  return std::move(text).str();
}

// `now` must come from the same steady clock as the stored stamps. The ok flag is only ever
// cleared here, so one failing server decides the result whatever the others report.
Health CheckHealth(const Metrics& m, std::chrono::steady_clock::time_point now,
                   std::chrono::seconds window) {
  Health h;
  // During the first window after the start, a missing poll is excused and the check of script
  // runs is skipped. Undelivered updates are not excused.
  const bool starting = now - m.start_steady() < window;
  const int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const int64_t window_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(window).count();
  for (size_t i = 0; i < m.server_count(); ++i) {
    const ServerCounters& s = m.server(i);
    // Zero means no successful poll yet and needs its own test: on a host whose steady clock reads
    // 40 s, a 60 s window would otherwise take 0 for a recent poll.
    const int64_t last = s.last_ok_poll_steady_ns.load(kRelaxed);
    const auto undelivered = m.UndeliveredSince(i);
    // Tested first because polls can succeed while updates do not get through. With a 60 s window,
    // 75 s undelivered fails the server, while 40 s falls through to the poll checks.
    if (undelivered && now - *undelivered >= window) {
      h.ok = false;
      h.text += fmt::format(
          "server {}: status updates not delivered for {:.0f} s (sends fail or hang)\n", i,
          std::chrono::duration<double>(now - *undelivered).count());
    } else if (s.putting.load(kRelaxed)) {
      // A server waiting to queue its files is not failed for an old poll.
      h.text += fmt::format("server {}: busy (waiting for room in the work queue)\n", i);
    } else if (last != 0 && now_ns - last < window_ns) {
      h.text += fmt::format("server {}: ok (last successful poll {:.0f} s ago)\n", i,
                            static_cast<double>(now_ns - last) / 1e9);
    } else if (starting) {
      h.text += fmt::format("server {}: starting\n", i);
    } else {
      h.ok = false;
      h.text += last == 0 ? fmt::format("server {}: no successful poll since start\n", i)
                          : fmt::format("server {}: no successful poll for {:.0f} s\n", i,
                                        static_cast<double>(now_ns - last) / 1e9);
    }
  }
  // Runs that end, none of them with a verdict: files are taken and listed
  // again (a scanner that is down, say), which no poll shows.
  for (size_t i = 0; i < m.server_count() && !starting; ++i) {
    const ServerCounters& s = m.server(i);
    const int64_t ended = s.last_run_end_steady_ns.load(kRelaxed);
    const int64_t verdict = s.last_verdict_run_steady_ns.load(kRelaxed);
    // A server whose last run ended outside the window is passed over, so having no files to check
    // is not a failure. With a 60 s window, a run that ended 10 s ago and a last verdict 90 s ago
    // fail the server; a run that ended 70 s ago does not.
    if (ended == 0 || now_ns - ended >= window_ns) continue;
    if (verdict != 0 && now_ns - verdict < window_ns) continue;
    h.ok = false;
    h.text += verdict == 0
                  ? fmt::format("server {}: script runs end without a verdict (none since start)\n", i)
                  : fmt::format("server {}: script runs end without a verdict (none for {:.0f} s)\n",
                                i, static_cast<double>(now_ns - verdict) / 1e9);
  }
  // Having no servers leaves the ok flag as it was; only the text says so.
  if (m.server_count() == 0) h.text = "no servers configured\n";
  if (std::string problem = m.ScriptProblem(); !problem.empty()) {
    h.ok = false;
    // The script problem goes before the server lines and fails the check even if every server is
    // fine.
    h.text = "script: " + problem + "\n" + h.text;
  }
  return h;
}

}  // namespace metrics
