/*
 * Runs a real APIWorker on its own thread against scripted queries and checks its queue, query
 * count, log lines and speed of stopping. The Worker fixture owns the queue, the signals and the
 * thread: its constructor starts the loop, Stop measures how long the loop takes to end, and the
 * destructor stops and joins. Tests wait for a condition through WaitUntil before they act, so the
 * order of events does not rest on thread timing. Whatever a query lambda captures must be
 * declared before the fixture, because the thread uses it until the destructor has joined.
 */
#include "apiworker/api_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testing/log_capture.h"

namespace apiworker {
namespace {

using Queue = pipeline::BoundedQueue<api::FileTransferStatistic>;
using std::chrono::milliseconds;

// An upper limit for waits that normally end far sooner. It is also well below the one-hour pauses
// used in some tests, so a stop that failed to cut such a pause short would exceed it.
constexpr auto kPatience = std::chrono::seconds(30);

// The ids restart at f0 in every listing, so Listing(2) always gives f0 and f1.
api::ApiResponse Listing(int count) {
  api::ApiResponse r;
  for (int i = 0; i < count; ++i) {
    api::FileTransferStatistic f;
    f.FileId = "f" + std::to_string(i);
    r.FileTransferStatisticsResult.FileTransferStatistics.push_back(f);
  }
  r.FileTransferStatisticsResult.ResultCount = count;
  return r;
}

// One worker on its own thread; `fetch` is its query.
class Worker {
 public:
  Worker(std::function<api::ApiResponse()> fetch, size_t capacity, milliseconds pause,
         const pipeline::DeliveryState* delivery = nullptr,
         milliseconds bound = milliseconds(30'000))
      : queue_(capacity) {
    worker_.WorkerID = 4;
    worker_.Delivery = delivery;
    worker_.DeliveryBound = bound;
    worker_.HeldPause = milliseconds(5);
    worker_.RequestTransferFunc = std::move(fetch);
    worker_.Running = &running_;
    worker_.ExitSignal = &exit_;
    worker_.OutputChannel = &queue_;
    worker_.EmptyPause = pause;
    // Counted before the thread exists: otherwise Done() could come before its Add, or Stop could
    // find nothing to wait for.
    running_.Add(1);
    // Started last, when all the worker's fields are set, as the loop reads them without a lock.
    thread_ = std::thread([this] { worker_.Start(); });
  }
  // Also runs when an ASSERT leaves a test early. The join is needed because destroying a joinable
  // std::thread terminates the program. After Stop the signal is simply raised again.
  ~Worker() {
    exit_.Raise();
    thread_.join();
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Raises the exit signal; returns how long the worker then took to stop.
  std::chrono::steady_clock::duration Stop() {
    const auto start = std::chrono::steady_clock::now();
    exit_.Raise();
    // Waits for the worker's Done() and leaves the join to the destructor.
    running_.Wait();
    return std::chrono::steady_clock::now() - start;
  }
  // Polls about once per millisecond and gives false after kPatience, so a condition that never
  // comes true fails the test instead of hanging it.
  template <typename Pred>
  bool WaitUntil(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
  }

  Queue& queue() { return queue_; }
  pipeline::Event& exit_signal() { return exit_; }

 private:
  Queue queue_;
  pipeline::WaitGroup running_;
  pipeline::Event exit_;
  APIWorker worker_;
  std::thread thread_;
};

// The list has 50 files and the queue room for 10, so the worker blocks on the eleventh. The stop
// must end that wait without queuing more and without a second query.
TEST(APIWorkerTest, StopWhileWaitingForRoomDropsTheRestOfTheList) {
  std::atomic<int> queries{0};
  Worker w(
      [&] {
        ++queries;
        return Listing(50);
      },
      10, milliseconds(1));
  ASSERT_TRUE(w.WaitUntil([&] { return w.queue().size() == 10; }));
  w.Stop();
  EXPECT_EQ(10u, w.queue().size());
  EXPECT_EQ(1, queries.load());
}

TEST(APIWorkerTest, ListsAreQueuedInOrderAndOnlyEmptyOnesArePausedOn) {
  std::atomic<int> queries{0};
  Worker w(
      [&] {
        int n = ++queries;
        return n <= 3 ? Listing(2) : Listing(0);
      },
      100, std::chrono::seconds(3));
  // Three lists back to back, then the first empty one starts the pause.
  ASSERT_TRUE(w.WaitUntil([&] { return queries.load() == 4; }));
  // 100 ms lie well inside the 3 second pause, so a fifth query in this time would mean that the
  // empty list was not paused on.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(4, queries.load());
  std::vector<std::string> ids;
  api::FileTransferStatistic f;
  while (w.queue().TryTake(&f)) ids.push_back(f.FileId);
  EXPECT_EQ((std::vector<std::string>{"f0", "f1", "f0", "f1", "f0", "f1"}), ids);
}

// The query needs the fixture's exit signal, but the thread already runs before the constructor
// returns. The pointer is therefore handed over through an atomic, and the query spins until it is
// set.
TEST(APIWorkerTest, AQueryEndedByTheStopIsNotFollowedByThePause) {
  std::atomic<pipeline::Event*> exit{nullptr};
  std::atomic<bool> querying{false};
  auto fetch = [&] {
    querying = true;
    while (exit.load() == nullptr) std::this_thread::yield();
    exit.load()->Wait();  // as a query that the stop aborts
    return Listing(0);
  };
  Worker w(fetch, 10, std::chrono::hours(1));
  exit = &w.exit_signal();
  // Without this wait the stop could come before the first query, and the case would not be
  // exercised.
  ASSERT_TRUE(w.WaitUntil([&] { return querying.load(); }));
  EXPECT_LT(w.Stop(), kPatience);
}

TEST(APIWorkerTest, TheStopEndsThePauseBetweenQueries) {
  std::atomic<int> queries{0};
  Worker w(
      [&] {
        ++queries;
        return Listing(0);
      },
      10, std::chrono::hours(1));
  // The worker is now in its one-hour pause or about to enter it; in both cases the stop must end
  // it within kPatience.
  ASSERT_TRUE(w.WaitUntil([&] { return queries.load() == 1; }));
  EXPECT_LT(w.Stop(), kPatience);
  EXPECT_EQ(1, queries.load());
}

// While its server's verdicts cannot be delivered the worker lists nothing
// more; it queries again once a send has succeeded.
TEST(APIWorkerTest, NoFilesAreListedWhileVerdictsCannotBeDelivered) {
  using Clock = pipeline::DeliveryState::Clock;
  struct Case {
    const char* name;
    std::function<void(pipeline::DeliveryState&)> setup;
    milliseconds bound;
    bool held;
  };
  // The fixture's worker has id 4, so only calls for server 4 may hold it; a failure of server 3
  // must not. In the second case the send started 2 seconds ago against a bound of 1000 ms, which
  // is over the limit without any reported failure.
  const Case cases[] = {
      {"the last send failed",
       [](pipeline::DeliveryState& d) {
         d.SendStarted(4, Clock::now());
         d.SendFailed(4);
       },
       std::chrono::hours(1), true},
      {"sends tried for longer than the bound",
       [](pipeline::DeliveryState& d) { d.SendStarted(4, Clock::now() - std::chrono::seconds(2)); },
       milliseconds(1000), true},
      {"a send in progress within the bound",
       [](pipeline::DeliveryState& d) { d.SendStarted(4, Clock::now()); }, std::chrono::hours(1),
       false},
      {"another server failing", [](pipeline::DeliveryState& d) { d.SendFailed(3); },
       std::chrono::hours(1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture log;
    // Declared before the worker, which keeps a pointer to it, so it is destroyed after the thread
    // has been joined.
    pipeline::DeliveryState delivery(5);
    c.setup(delivery);
    std::atomic<int> queries{0};
    Worker w(
        [&] {
          ++queries;
          return Listing(1);
        },
        1000, milliseconds(1), &delivery, c.bound);
    const std::string held = "Not listing more files: status updates to this server are not delivered";
    if (!c.held) {
      ASSERT_TRUE(w.WaitUntil([&] { return queries.load() >= 3; }));
      EXPECT_FALSE(log.Has(held));
      continue;
    }
    ASSERT_TRUE(w.WaitUntil([&] { return log.Has(held, "warning"); }));
    // Delivery is checked before the first query, so a worker held from the start has not queried
    // at all.
    EXPECT_EQ(0, queries.load());
    // Lifts the hold from the test's thread; the worker notices at its next look, 5 ms apart in
    // this fixture.
    delivery.SendSucceeded(4);
    ASSERT_TRUE(w.WaitUntil([&] { return queries.load() >= 3; }));
    EXPECT_TRUE(log.Has("Listing files again: status updates are delivered", "info"));
    // The worker may have looked many times during the hold, yet it must have warned just once.
    EXPECT_EQ(1u, log.WithMessage(held).size());
  }
}

}  // namespace
}  // namespace apiworker
