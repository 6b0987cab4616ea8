#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "metrics/exposition.h"

namespace metrics {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The value of the sample `series` (name and labels as printed) in `text`.
double Sample(const std::string& text, const std::string& series) {
  // The newline before and the space after make the match a whole series name with its labels, not
  // a part of a longer one. The value starts after both, hence + 2; a missing series gives -1,
  // which no expected value here equals.
  size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + series.size() + 2));
}

TEST(DurationHistogram, BucketsAreCumulativeWithInfinityLast) {
  DurationHistogram h;
  h.Observe(std::chrono::microseconds(500));  // <= 1 ms
  h.Observe(milliseconds(1));                 // exactly on a bound: in it
  h.Observe(milliseconds(700));               // <= 1 s
  h.Observe(std::chrono::minutes(11));        // +Inf only
  DurationHistogram::Snapshot s = h.Read();
  EXPECT_EQ(s.cumulative[0], 2u);                                      // le 0.001
  EXPECT_EQ(s.cumulative[8], 2u);                                      // le 0.5
  EXPECT_EQ(s.cumulative[9], 3u);                                      // le 1
  EXPECT_EQ(s.cumulative[DurationHistogram::kBounds.size() - 1], 3u);  // le 600
  EXPECT_EQ(s.cumulative.back(), 4u);
  // The sum is kept in nanoseconds and not derived from the buckets: 660 s counts in full though
  // it is over the last bound.
  EXPECT_NEAR(s.sum_seconds, 0.0005 + 0.001 + 0.7 + 660, 1e-9);
}

TEST(Metrics, CountsPerServerAndBoundsLabels) {
  Metrics m(2);
  m.QueryStarted(0);
  m.QueryOk(0, 3);
  m.QueryFailed(1, PollFailure::kHttpStatus);
  m.QueryFailed(1, PollFailure::kTransport);
  m.QueryOk(7, 100);  // no such server: ignored
  m.UpdateSent(1, true, 2);
  m.UpdateSent(1, false, 2);
  m.VerdictAccepted(1, "valid", "a");
  m.VerdictAccepted(1, "some/path/or-id", "b");  // any unknown status is "other"
  m.ScriptStarted();
  m.ScriptFinished(0, milliseconds(2), ScriptOutcome::kFailed);
  m.ScriptStarted();
  m.ScriptFinished(1, milliseconds(2), ScriptOutcome::kInterrupted);
  // Three starts and two finishes leave one busy worker and two timed runs.
  m.ScriptStarted();  // still running

  const std::string text = RenderText(m);
  struct Want {
    std::string series;
    double value;
  } wants[] = {
      {R"(quillon_validator_files_received_total{server="0"})", 3},
      {R"(quillon_validator_files_received_total{server="1"})", 0},
      {R"(quillon_validator_polls_total{result="ok",server="0"})", 1},
      {R"(quillon_validator_polls_total{result="failed",server="1"})", 2},
      {R"(quillon_validator_poll_failures_total{reason="http_status",server="1"})", 1},
      {R"(quillon_validator_update_sends_total{result="ok",server="1"})", 1},
      {R"(quillon_validator_update_sends_total{result="failed",server="1"})", 1},
      {R"(quillon_validator_update_records_sent_total{server="1"})", 2},
      {R"(quillon_validator_verdicts_total{server="1",status="valid"})", 1},
      {R"(quillon_validator_verdicts_total{server="1",status="other"})", 1},
      {R"(quillon_validator_script_failures_total{server="0"})", 1},
      {R"(quillon_validator_scripts_interrupted_total{server="1"})", 1},
      {R"(quillon_validator_busy_script_workers)", 1},
      {R"(quillon_validator_script_duration_seconds_count)", 2},
      {R"(quillon_validator_queue_depth{queue="work"})", 0},
  };
  for (const Want& w : wants) EXPECT_EQ(Sample(text, w.series), w.value) << w.series;
  // The unknown status must not reach the output as a label, or each new text would open a new
  // series.
  EXPECT_EQ(text.find("some/path"), std::string::npos);
  EXPECT_NE(text.find("# TYPE quillon_validator_script_duration_seconds histogram"),
            std::string::npos);
  EXPECT_NE(text.find(R"(quillon_validator_script_duration_seconds_bucket{le="+Inf"} 2)"),
            std::string::npos);
}

TEST(Metrics, ServerInfoNamesEachPositionAndScriptWorkersTheConfiguredCount) {
  Metrics m(2, {.servers = {{"east", "https://east.example/api"}, {"west \"2\"", "http://w:1"}},
                .script_workers = 7});
  const std::string text = RenderText(m);
  EXPECT_EQ(Sample(text, R"(quillon_validator_server_info{name="east",server="0",url="https://east.example/api"})"), 1);
  EXPECT_EQ(Sample(text, R"(quillon_validator_server_info{name="west \"2\"",server="1",url="http://w:1"})"), 1);
  EXPECT_EQ(Sample(text, "quillon_validator_script_workers"), 7);
  // No description: the series are there, empty or 0.
  Metrics bare(1);
  EXPECT_EQ(RenderText(bare).find("quillon_validator_server_info{"), std::string::npos);
  EXPECT_EQ(Sample(RenderText(bare), "quillon_validator_script_workers"), 0);
}

TEST(Metrics, QueueProbeIsAskedAtEachScrapeUntilCleared) {
  Metrics m(1);
  int64_t depth = 7;
  m.SetQueueProbe([&depth](int64_t* work, int64_t* update) {
    *work = depth;
    *update = 2;
  });
  EXPECT_EQ(Sample(RenderText(m), R"(quillon_validator_queue_depth{queue="work"})"), 7);
  depth = 9;
  EXPECT_EQ(Sample(RenderText(m), R"(quillon_validator_queue_depth{queue="work"})"), 9);
  // A null pointer makes an empty function, and ReadQueues then leaves both depths at 0.
  m.SetQueueProbe(nullptr);
  EXPECT_EQ(Sample(RenderText(m), R"(quillon_validator_queue_depth{queue="update"})"), 0);
}

TEST(Metrics, VerdictLatencyTimesTheFirstFinalVerdictOfEachReceivedFile) {
  Metrics m(2);
  m.FileReceived(0, "f1");
  m.FileReceived(1, "f1");                   // same id on another server: its own stamp
  m.VerdictAccepted(0, "validating", "f1");  // progress: not timed
  EXPECT_EQ(m.receive_to_accept().Read().cumulative.back(), 0u);
  m.VerdictAccepted(0, "valid", "f1");
  m.VerdictAccepted(0, "valid", "f1");  // a second verdict: not timed again
  m.VerdictAccepted(0, "valid", "never-received");
  EXPECT_EQ(m.receive_to_accept().Read().cumulative.back(), 1u);
  m.VerdictAccepted(1, "error", "f1");
  EXPECT_EQ(m.receive_to_accept().Read().cumulative.back(), 2u);

  // Many files in flight at once are all timed.
  for (int i = 0; i < 2000; ++i) m.FileReceived(0, "file-" + std::to_string(i));
  for (int i = 0; i < 2000; ++i) m.VerdictAccepted(0, "valid", "file-" + std::to_string(i));
  // The 2000 stamps share 16384 slots, and one may be overwritten when its four slots are taken,
  // so up to 10 untimed files are tolerated. The 2 are the verdicts timed above.
  EXPECT_GE(m.receive_to_accept().Read().cumulative.back(), 2u + 1990u);
}

// A script that does not compile makes the daemon unhealthy from the start,
// with the reason first, until a script that compiles is in use.
TEST(CheckHealth, AScriptThatDoesNotCompileFailsItFromTheStart) {
  Metrics m(1);
  m.SetScriptProblem("/etc/v.lua does not compile: <string>:1: unexpected symbol near '='");
  Health h = CheckHealth(m, m.start_steady() + seconds(1));
  EXPECT_FALSE(h.ok);
  EXPECT_EQ("script: /etc/v.lua does not compile: <string>:1: unexpected symbol near '='\n"
            "server 0: starting\n",
            h.text);
  m.SetScriptProblem("");
  EXPECT_TRUE(CheckHealth(m, m.start_steady() + seconds(1)).ok);
}

TEST(CheckHealth, ServersThatNeitherPolledNorWaitForRoomAreNamed) {
  Metrics m(3);
  const auto start = m.start_steady();
  // Just started: healthy whatever the servers did.
  EXPECT_TRUE(CheckHealth(m, start + seconds(1)).ok);

  m.QueryOk(0, 0);  // polled now
  m.QueryOk(1, 5);  // listed files: putting them on the queue
  m.QueryFailed(2, PollFailure::kHttpStatus);
  const auto now = std::chrono::steady_clock::now();
  // Moving the time 61 s ahead ages the polls without a wait. The age is matched only up to its
  // first digit, 6, so a few seconds spent by the test itself do no harm.
  Health h = CheckHealth(m, now + seconds(61));
  EXPECT_FALSE(h.ok);
  EXPECT_NE(h.text.find("server 0: no successful poll for 6"), std::string::npos) << h.text;
  EXPECT_NE(h.text.find("server 1: busy"), std::string::npos) << h.text;
  EXPECT_NE(h.text.find("server 2: no successful poll since start"), std::string::npos) << h.text;

  // Clears `putting`, so server 1 is now judged by the age of its last good poll, still the one
  // that listed 5 files.
  m.QueryStarted(1);  // the next query: no longer putting
  m.QueryOk(2, 0);
  h = CheckHealth(m, std::chrono::steady_clock::now() + seconds(65), seconds(70));
  EXPECT_TRUE(h.ok) << h.text;
  EXPECT_NE(h.text.find("server 1: ok"), std::string::npos) << h.text;
}

// Status update sends tried for a whole window without success make a server
// unhealthy, however recently it polled; a success clears it.
TEST(CheckHealth, VerdictsUndeliveredThroughTheWindowAreNamed) {
  Metrics m(2);
  pipeline::DeliveryState delivery(2);
  m.SetDelivery(&delivery);
  m.QueryOk(0, 0);
  m.QueryOk(1, 0);
  const auto polled = std::chrono::steady_clock::now();
  delivery.SendStarted(0, polled - seconds(9));
  delivery.SendFailed(0);
  delivery.SendStarted(1, polled - seconds(4));  // hanging, but not for a whole window
  Health h = CheckHealth(m, polled, seconds(8));
  EXPECT_FALSE(h.ok);
  EXPECT_NE(h.text.find("server 0: status updates not delivered for 9 s"), std::string::npos)
      << h.text;
  EXPECT_NE(h.text.find("server 1: ok"), std::string::npos) << h.text;
  h = CheckHealth(m, polled + seconds(5), seconds(8));
  EXPECT_NE(h.text.find("server 1: status updates not delivered for 9 s"), std::string::npos)
      << h.text;

  delivery.SendSucceeded(0);
  delivery.SendSucceeded(1);
  h = CheckHealth(m, polled + seconds(1), seconds(8));
  EXPECT_TRUE(h.ok) << h.text;
  m.SetDelivery(nullptr);
}

// Runs that end without a verdict make the server unhealthy when, in the
// window, runs ended and none of them with a verdict.
TEST(CheckHealth, RunsThatEndWithoutAVerdict) {
  const struct {
    const char* name;
    std::vector<std::pair<int, bool>> runs;  // (seconds after start, with a verdict)
    int at;                                  // seconds after start
    bool ok;
    const char* line;  // a line of the text ("" for none of this rule)
  } cases[] = {
      {"no runs", {}, 100, true, ""},
      {"only runs without", {{20, false}, {90, false}}, 100, false,
       "server 0: script runs end without a verdict (none since start)"},
      {"the last verdict before the window", {{30, true}, {90, false}}, 100, false,
       "server 0: script runs end without a verdict (none for 70 s)"},
      {"a verdict in the window", {{50, true}, {95, false}}, 100, true, ""},
      {"no run ended in the window", {{20, false}}, 100, true, ""},
      {"still starting", {{10, false}}, 30, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Metrics m(1);
    m.QueryOk(0, 5);  // listed files: busy, the poll rule holds
    const auto start = m.start_steady();
    for (const auto& [at, verdict] : c.runs) m.RunEnded(0, verdict, start + seconds(at));
    Health h = CheckHealth(m, start + seconds(c.at), seconds(60));
    EXPECT_EQ(c.ok, h.ok) << h.text;
    if (*c.line != 0) {
      EXPECT_NE(h.text.find(c.line), std::string::npos) << h.text;
    } else {
      EXPECT_EQ(h.text.find("without a verdict"), std::string::npos) << h.text;
    }
  }
}

TEST(Metrics, ProgressReportsAndRunsWithoutVerdictAreCountedApart) {
  Metrics m(1);
  m.VerdictAccepted(0, "validating", "f1");
  m.VerdictAccepted(0, "validating", "f1");
  m.VerdictAccepted(0, "valid", "f1");
  m.RunEnded(0, false);
  m.RunEnded(0, false);
  m.RunEnded(0, true);
  const std::string text = RenderText(m);
  EXPECT_EQ(Sample(text, R"(quillon_validator_progress_reports_total{server="0"})"), 2);
  EXPECT_EQ(Sample(text, R"(quillon_validator_verdicts_total{server="0",status="valid"})"), 1);
  EXPECT_EQ(Sample(text, R"(quillon_validator_verdicts_total{server="0",status="other"})"), 0);
  EXPECT_EQ(text.find(R"(status="validating")"), std::string::npos);
  EXPECT_EQ(Sample(text, R"(quillon_validator_runs_without_verdict_total{server="0"})"), 2);
}

TEST(Metrics, ConcurrentBumpsAndScrapesAddUp) {
  Metrics m(1);
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&m, t] {
      for (int i = 0; i < kEach; ++i) {
        // The thread number makes each id unique, such as 2-17, so no two threads share a file.
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        m.QueryOk(0, 1);
        m.FileReceived(0, id);
        m.ScriptStarted();
        m.ScriptFinished(0, std::chrono::microseconds(10), ScriptOutcome::kOk);
        m.VerdictAccepted(0, "valid", id);
      }
    });
  }
  std::thread scraper([&m] {
    // Text rendered during the run is thrown away: the counters are moving while they are read and
    // need not agree.
    for (int i = 0; i < 50; ++i) (void)RenderText(m);
  });
  for (auto& t : threads) t.join();
  scraper.join();
  const std::string text = RenderText(m);
  EXPECT_EQ(Sample(text, R"(quillon_validator_files_received_total{server="0"})"),
            kThreads * kEach);
  EXPECT_EQ(Sample(text, R"(quillon_validator_verdicts_total{server="0",status="valid"})"),
            kThreads * kEach);
  // Each start had its finish, so the gauge is back at 0, while the totals are 4 * 5000 = 20000.
  EXPECT_EQ(Sample(text, "quillon_validator_busy_script_workers"), 0);
  EXPECT_EQ(Sample(text, "quillon_validator_script_duration_seconds_count"), kThreads * kEach);
}

}  // namespace
}  // namespace metrics
