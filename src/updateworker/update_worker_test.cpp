#include "updateworker/update_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "testing/log_capture.h"

namespace updateworker {
namespace {

using std::chrono::milliseconds;

// A virtual clock for one worker driven on the test's thread: a wait with
// nothing queued jumps to its deadline or to the next scripted event, and a
// send takes the time its answer says. Tests run at once and every time is
// exact.
class VirtualTime final : public TimeSource {
 public:
  explicit VirtualTime(UpdateQueue* queue) : queue_(queue) {}

  TimePoint Now() override { return now_; }
  pipeline::QueueResult Take(UpdateQueue* queue, api::FileTransferStatistic* out,
                             pipeline::Event* stop, TimePoint deadline, size_t) override {
    for (;;) {
      RunDue();
      if (stop != nullptr && stop->IsRaised()) return pipeline::QueueResult::kStopped;
      if (queue->TryTake(out)) return pipeline::QueueResult::kOk;
      if (deadline <= now_) return pipeline::QueueResult::kTimeout;
      TimePoint next = std::min(deadline, NextEvent());
      if (next == TimePoint::max()) throw std::logic_error("the worker would wait for ever");
      now_ = next;
    }
  }

  // At `at` (from the start), `record` is put on the update queue.
  void PutAt(milliseconds at, api::FileTransferStatistic record) {
    events_.insert({Start() + at, [this, r = std::move(record)] { queue_->Put(r); }});
  }
  void RaiseAt(milliseconds at, pipeline::Event* e) {
    events_.insert({Start() + at, [e] { e->Raise(); }});
  }
  // Lets `d` pass, as a send does while it waits for its answer.
  void Spend(milliseconds d) {
    now_ += d;
    RunDue();
  }
  int64_t ElapsedMs() const {
    return std::chrono::duration_cast<milliseconds>(now_ - Start()).count();
  }

 private:
  static TimePoint Start() { return TimePoint() + std::chrono::hours(1); }
  TimePoint NextEvent() const {
    return events_.empty() ? TimePoint::max() : events_.begin()->first;
  }
  void RunDue() {
    while (!events_.empty() && events_.begin()->first <= now_) {
      auto action = events_.begin()->second;
      events_.erase(events_.begin());
      action();
    }
  }

  UpdateQueue* queue_;
  TimePoint now_ = Start();
  std::multimap<TimePoint, std::function<void()>> events_;
};

struct Arrival {
  int64_t at_ms;
  int64_t server;
  std::string file_id;
  std::string status = "valid";
};

// How a server answers one update: the status code (0: no answer) after
// `takes_ms`.
struct Answer {
  int64_t code = 200;
  int64_t takes_ms = 0;
};

struct Case {
  std::string name;
  int64_t batch_size;
  int64_t interval_s;
  std::vector<Arrival> records;
  int64_t stop_at_ms;
  // Answers per server, used in order; the last one repeats. None: 200 at once.
  std::map<int64_t, std::vector<Answer>> answers;
  // "<ms> s<server> [<file ids, sorted>:<status>...] <code>" per send, in order;
  // <ms> is when the send began.
  std::vector<std::string> want;
  int64_t want_end_ms = -1;  // when the worker finished; -1: not checked
  // With a DeliveryState: each send line ends in " since=<ms>", when the
  // server's sends have been tried without success as the send runs.
  bool delivery = false;
};

// Runs one worker with two servers on a virtual clock; returns one line per
// send.
std::vector<std::string> RunCase(const Case& c, int64_t* end_ms) {
  testsupport::LogCapture log;  // keeps the lines out of the test's output
  UpdateQueue queue(1000);
  pipeline::Event stop;
  pipeline::WaitGroup running;
  VirtualTime time(&queue);
  for (const Arrival& a : c.records) {
    api::FileTransferStatistic f;
    f.ServerId = a.server;
    f.FileId = a.file_id;
    f.Status = a.status;
    time.PutAt(milliseconds(a.at_ms), f);
  }
  time.RaiseAt(milliseconds(c.stop_at_ms), &stop);

  std::vector<std::string> sent;
  std::map<int64_t, size_t> used;
  pipeline::DeliveryState delivery(2);
  UpdateWorker w;
  if (c.delivery) w.Delivery = &delivery;
  w.ValidatorID = "vid";
  w.UpdateBatchSize = c.batch_size;
  w.UpdateMaxInterval = c.interval_s;
  w.ServerURLs = {"http://a/", "http://b/"};
  w.Running = &running;
  w.ExitSignal = &stop;
  w.Updates = &queue;
  w.Time = &time;
  w.UpdateFilesStatusFunc = [&](int64_t id, const api::FileTransferStatistics& body,
                                util::Status* err) -> int64_t {
    EXPECT_EQ("vid", body.ValidatorId);
    std::vector<std::string> files;
    for (const auto& f : body.Files) files.push_back(f.FileId + ":" + f.Status);
    std::sort(files.begin(), files.end());
    Answer answer;
    auto it = c.answers.find(id);
    if (it != c.answers.end() && !it->second.empty()) {
      size_t& n = used[id];
      answer = it->second[std::min(n, it->second.size() - 1)];
      ++n;
    }
    std::string line = std::to_string(time.ElapsedMs()) + " s" + std::to_string(id) + " [";
    for (size_t i = 0; i < files.size(); ++i) line += (i ? " " : "") + files[i];
    line += "] " + std::to_string(answer.code);
    if (c.delivery) {
      const auto since = delivery.TriedSince(id);
      line += " since=" + (since ? std::to_string(time.ElapsedMs() -
                                                  std::chrono::duration_cast<milliseconds>(
                                                      time.Now() - *since)
                                                      .count())
                                 : std::string("-"));
    }
    sent.push_back(line);
    if (sent.size() > 200) throw std::runtime_error("sends without end");
    time.Spend(milliseconds(answer.takes_ms));
    if (answer.code == 0) *err = util::Status::Error("connection refused");
    return answer.code;
  };
  running.Add(1);
  try {
    w.Start();
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  *end_ms = time.ElapsedMs();
  if (c.delivery) {
    for (int64_t id : {0, 1}) {
      sent.push_back("end s" + std::to_string(id) +
                     (delivery.LastSendFailed(id) ? " failed" : " ok") +
                     (delivery.TriedSince(id) ? " undelivered" : ""));
    }
  }
  return sent;
}

TEST(UpdateWorkerTest, BatchesTicksAndRetries) {
  const std::vector<Case> cases = {
      {"batch size 1 sends every record alone, at once",
       1,
       2,
       {{100, 0, "a"}, {100, 0, "b"}, {300, 1, "c"}},
       5000,
       {},
       {"100 s0 [a:valid] 200", "100 s0 [b:valid] 200", "300 s1 [c:valid] 200"}},
      {"batch size 0 or less is 1",
       0,
       0,
       {{100, 0, "a"}, {200, 0, "b"}},
       5000,
       {},
       {"100 s0 [a:valid] 200", "200 s0 [b:valid] 200"}},
      {"a batch goes when its distinct files reach the size; the rest at the stop",
       3,
       0,
       {{10, 0, "a", "validating"},
        {20, 0, "a"},
        {30, 0, "b"},
        {40, 1, "x"},
        {50, 0, "c"},
        {60, 0, "d"}},
       1000,
       {},
       {"50 s0 [a:valid b:valid c:valid] 200", "1000 s0 [d:valid] 200", "1000 s1 [x:valid] 200"},
       1000},
      {"ticks at fixed multiples of the interval",
       100,
       2,
       {{500, 0, "a"}, {2500, 1, "b"}, {4100, 0, "c"}, {4200, 0, "d"}},
       7000,
       {},
       {"2000 s0 [a:valid] 200", "4000 s1 [b:valid] 200", "6000 s0 [c:valid d:valid] 200"}},
      {"records without a file id share one key",
       100,
       0,
       {{10, 1, ""}, {20, 1, "", "error"}},
       100,
       {},
       {"100 s1 [:error] 200"}},
      {"a record for an unknown server is dropped",
       1,
       0,
       {{10, 2, "x"}, {20, -1, "y"}, {30, 1, "z"}},
       100,
       {},
       {"30 s1 [z:valid] 200"}},
      {"a failed send keeps the records for the next tick; a full batch does not retry at once",
       2,
       2,
       {{100, 0, "a"}, {200, 0, "b"}, {300, 0, "c"}, {400, 0, "d"}},
       5000,
       {{0, {{500, 0}, {200, 0}}}},
       {"200 s0 [a:valid b:valid] 500", "2000 s0 [a:valid b:valid c:valid d:valid] 200"}},
      // After the failed send and a successful retry at the tick, the
      // server's full batches go at once again.
      {"a successful retry frees the server for full batches",
       2,
       2,
       {{100, 0, "a"}, {100, 0, "b"}, {2100, 0, "c"}, {2100, 0, "d"}},
       5000,
       {{0, {{500, 0}, {200, 0}}}},
       {"100 s0 [a:valid b:valid] 500", "2000 s0 [a:valid b:valid] 200",
        "2100 s0 [c:valid d:valid] 200"}},
      {"without a timer a failed server is retried by a full batch after a pause",
       2,
       0,
       {{100, 0, "a"}, {200, 0, "b"}, {1000, 0, "c"}, {2300, 0, "d"}},
       5000,
       {{0, {{0, 0}, {200, 0}}}},
       {"200 s0 [a:valid b:valid] 0", "2300 s0 [a:valid b:valid c:valid d:valid] 200"}},
      {"records queued at the stop go in the last send",
       100,
       0,
       {{1000, 0, "a"}, {1000, 1, "b"}},
       1000,
       {},
       {"1000 s0 [a:valid] 200", "1000 s1 [b:valid] 200"}},
      // Server 0 answers 500 after 2.5 s, longer than the interval: after each
      // tick the records queued meanwhile are taken, server 1 gets them at its
      // next send, and the stop ends the worker after one more attempt each.
      {"a slow failing server does not hold back the other or the stop",
       25,
       2,
       {{0, 0, "a"}, {100, 1, "b1"}, {2200, 1, "b2"}, {4600, 1, "b3"}},
       9000,
       {{0, {{500, 2500}}}},
       {"2000 s0 [a:valid] 500", "4500 s1 [b1:valid] 200", "4500 s0 [a:valid] 500",
        "7000 s1 [b2:valid] 200", "7000 s0 [a:valid] 500", "9500 s1 [b3:valid] 200",
        "9500 s0 [a:valid] 500"},
       12000},
      // A full batch of the failing server waits for the tick; the healthy
      // server's batches go as they fill.
      {"full batches of a failing server wait for the tick",
       2,
       2,
       {{100, 0, "a1"},
        {100, 0, "a2"},
        {200, 1, "b1"},
        {200, 1, "b2"},
        {300, 0, "a3"},
        {400, 1, "b3"},
        {400, 1, "b4"}},
       3000,
       {{0, {{503, 1000}}}},
       {"100 s0 [a1:valid a2:valid] 503", "1100 s1 [b1:valid b2:valid] 200",
        "1100 s1 [b3:valid b4:valid] 200", "2000 s0 [a1:valid a2:valid a3:valid] 503",
        "3000 s0 [a1:valid a2:valid a3:valid] 503"},
       4000},
      // The failed send ends after the next tick was due: the batches that
      // fill meanwhile still wait for the tick that is served next.
      {"a slow failing server's full batches wait for the tick served next",
       2,
       2,
       {{100, 0, "a1"},
        {100, 0, "a2"},
        {200, 0, "a3"},
        {300, 0, "a4"},
        {400, 1, "b1"},
        {400, 1, "b2"}},
       6000,
       {{0, {{500, 2500}}}},
       {"100 s0 [a1:valid a2:valid] 500", "2600 s1 [b1:valid b2:valid] 200",
        "2600 s0 [a1:valid a2:valid a3:valid a4:valid] 500",
        "5100 s0 [a1:valid a2:valid a3:valid a4:valid] 500",
        "7600 s0 [a1:valid a2:valid a3:valid a4:valid] 500"},
       10100},
      {"at the stop a server that fails is tried once",
       1,
       0,
       {{100, 1, "b"}, {500, 0, "a1"}, {500, 0, "a2"}, {500, 0, "a3"}},
       500,
       {{0, {{0, 3000}}}},
       {"100 s1 [b:valid] 200", "500 s0 [a1:valid] 0"},
       3500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t end_ms = 0;
    EXPECT_EQ(c.want, RunCase(c, &end_ms));
    if (c.want_end_ms >= 0) {
      EXPECT_EQ(c.want_end_ms, end_ms);
    }
  }
}

// The delivery state that the polling workers read: marked from the start of
// the first send that does not succeed, kept through failures, cleared by a
// success. Without a timer a failed server is then retried by itself.
TEST(UpdateWorkerTest, SendsAreReportedToTheDeliveryState) {
  std::vector<Case> cases = {
      {"failures keep the mark from the first attempt; a success clears it",
       2,
       2,
       {{100, 0, "a"}, {200, 0, "b"}, {300, 1, "x"}, {7000, 0, "c"}},
       9000,
       {{0, {{500, 0}, {0, 1500}, {200, 0}}}},
       {"200 s0 [a:valid b:valid] 500 since=200", "2000 s0 [a:valid b:valid] 0 since=200",
        "3500 s1 [x:valid] 200 since=3500", "4000 s0 [a:valid b:valid] 200 since=200",
        "8000 s0 [c:valid] 200 since=8000", "end s0 ok", "end s1 ok"}},
      {"without a timer a failed server is retried by itself after the pause",
       2,
       0,
       {{100, 0, "a"}, {200, 0, "b"}},
       5000,
       {{0, {{0, 0}, {503, 0}, {200, 0}}}},
       {"200 s0 [a:valid b:valid] 0 since=200", "2200 s0 [a:valid b:valid] 503 since=200",
        "4200 s0 [a:valid b:valid] 200 since=200", "end s0 ok", "end s1 ok"}},
      {"a send that fails at the stop leaves the server marked",
       100,
       0,
       {{100, 1, "b"}},
       500,
       {{1, {{500, 0}}}},
       {"500 s1 [b:valid] 500 since=500", "end s0 ok", "end s1 failed undelivered"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.delivery = true;
    int64_t end_ms = 0;
    EXPECT_EQ(c.want, RunCase(c, &end_ms));
  }
}

TEST(UpdateWorkerTest, HugeIntervalAndBatchSizeNeitherOverflowNorExhaustMemory) {
  Case c{"huge",
         int64_t{4'000'000'000'000'000'000},
         int64_t{9'300'000'000},
         {{10, 0, "a"}, {20, 1, "b"}},
         1000,
         {},
         {"1000 s0 [a:valid] 200", "1000 s1 [b:valid] 200"}};
  int64_t end_ms = 0;
  EXPECT_EQ(c.want, RunCase(c, &end_ms));
}

// At the stop, a server whose last send fails keeps nothing: after the fixed
// failure line a warning counts its distinct files and names the server. A
// server whose last send succeeds gets no warning.
TEST(UpdateWorkerTest, RecordsDroppedAtTheStopAreCountedInAWarning) {
  testsupport::LogCapture log;
  UpdateQueue queue(100);
  pipeline::Event stop;
  pipeline::WaitGroup running;
  for (const auto& [server, file] : std::vector<std::pair<int64_t, std::string>>{
           {0, "a1"}, {1, "b1"}, {0, "a2"}, {0, "a1"}, {2, "b2"}, {2, "b3"}, {0, "a3"}}) {
    api::FileTransferStatistic f;
    f.ServerId = server;
    f.FileId = file;
    queue.Put(f);
  }
  stop.Raise();
  UpdateWorker w;
  w.UpdateBatchSize = 100;
  w.UpdateMaxInterval = 0;
  w.ServerURLs = {"http://a/", "http://b/", "http://c/"};
  w.ServerNames = {"alpha", "beta", "gamma"};
  w.Running = &running;
  w.ExitSignal = &stop;
  w.Updates = &queue;
  w.UpdateFilesStatusFunc = [](int64_t id, const api::FileTransferStatistics&,
                               util::Status* err) -> int64_t {
    if (id == 0) return 503;
    if (id == 2) *err = util::Status::Error("connection refused");
    return id == 2 ? 0 : 200;
  };
  running.Add(1);
  w.Start();

  std::vector<std::string> lines;
  for (const nlohmann::json& e : log.Entries()) {
    const std::string msg = e["msg"];
    if (msg == "Failed to send updates, will retry") {
      lines.push_back("error s" + std::to_string(e["ServerId"].get<int64_t>()));
    } else if (e["level"] == "warning") {
      lines.push_back(msg + " " + std::to_string(e["ServerId"].get<int64_t>()) + " " +
                      e["ServerName"].get<std::string>() + " " + e["URL"].get<std::string>() + " " +
                      std::to_string(e["UpdateCount"].get<int64_t>()));
    }
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "error s0",
                       "error s2",
                       "Status updates not delivered before the stop are dropped 0 alpha "
                       "http://a/ 3",
                       "Status updates not delivered before the stop are dropped 2 gamma "
                       "http://c/ 2",
                   }));
}

}  // namespace
}  // namespace updateworker
