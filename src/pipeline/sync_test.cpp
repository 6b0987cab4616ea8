#include "pipeline/sync.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace pipeline {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueueTest, KeepsOrderAndHandsOutTheRestAfterClose) {
  BoundedQueue<int> q(3);
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(q.Put(i), QueueResult::kOk);
  q.Close();
  // The queue is full as well as closed. Put looks at closed_ before the capacity, so it returns
  // at once instead of waiting for room.
  EXPECT_EQ(q.Put(4), QueueResult::kClosed);
  int v = 0;
  for (int want = 1; want <= 3; ++want) {
    ASSERT_EQ(q.Take(&v), QueueResult::kOk);
    EXPECT_EQ(v, want);
  }
  EXPECT_EQ(q.Take(&v), QueueResult::kClosed);
  EXPECT_EQ(q.Take(&v), QueueResult::kClosed);
}

TEST(BoundedQueueTest, PutOnAFullQueueWaitsForRoomOrForTheStopSignal) {
  BoundedQueue<int> q(1);
  Event stop;
  ASSERT_EQ(q.Put(1), QueueResult::kOk);

  std::atomic<bool> put_done{false};
  std::thread producer([&] {
    EXPECT_EQ(q.Put(2, &stop), QueueResult::kOk);
    put_done = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(put_done);  // still full
  int v = 0;
  ASSERT_EQ(q.Take(&v), QueueResult::kOk);
  producer.join();
  EXPECT_TRUE(put_done);

  // Full again: only the stop signal ends the wait, and nothing is added.
  std::thread stopped([&] { EXPECT_EQ(q.Put(3, &stop), QueueResult::kStopped); });
  std::this_thread::sleep_for(50ms);
  stop.Raise();
  stopped.join();
  // The one item left is the 2 that went in once the 1 was taken.
  EXPECT_EQ(q.size(), 1u);
  ASSERT_EQ(q.Take(&v), QueueResult::kOk);
  EXPECT_EQ(v, 2);
}

TEST(BoundedQueueTest, TakeEndsOnStopSignalDeadlineOrClose) {
  BoundedQueue<int> q(2);
  Event stop;
  int v = 0;
  auto soon = std::chrono::steady_clock::now() + 30ms;
  // Nothing is queued, closed or raised, so only the deadline can end this call.
  EXPECT_EQ(q.Take(&v, &stop, soon), QueueResult::kTimeout);

  std::thread waiter([&] { EXPECT_EQ(q.Take(&v, &stop), QueueResult::kStopped); });
  std::this_thread::sleep_for(30ms);
  stop.Raise();
  waiter.join();
  // A raised signal wins over a waiting value.
  ASSERT_EQ(q.Put(5), QueueResult::kOk);
  // Take looks at the signal before the items and leaves the 5 in place for TryTake, which knows
  // no signal.
  EXPECT_EQ(q.Take(&v, &stop), QueueResult::kStopped);
  EXPECT_TRUE(q.TryTake(&v));
  EXPECT_EQ(v, 5);
  EXPECT_FALSE(q.TryTake(&v));

  // Passes no signal: the raised one would end the call with kStopped and hide the effect of
  // Close.
  std::thread closer([&] { EXPECT_EQ(q.Take(&v), QueueResult::kClosed); });
  std::this_thread::sleep_for(30ms);
  q.Close();
  closer.join();
}

TEST(BoundedQueueTest, ConcurrentProducersAndConsumersDeliverEachValueOnce) {
  constexpr int kProducers = 4, kConsumers = 3, kPerProducer = 5000;
  BoundedQueue<int> q(100);
  std::vector<std::thread> producers, consumers;
  // Each consumer appends only to its own list, so the lists need no lock; they are read after the
  // joins.
  std::vector<std::vector<int>> taken(kConsumers);
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      // The offset p * 5000 keeps the producers' ranges apart, so the 20000 values 0 to 19999 are
      // all distinct.
      for (int i = 0; i < kPerProducer; ++i)
        ASSERT_EQ(q.Put(p * kPerProducer + i), QueueResult::kOk);
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, c] {
      int v;
      while (q.Take(&v) == QueueResult::kOk) taken[c].push_back(v);
    });
  }
  for (auto& t : producers) t.join();
  // Close has to follow the producers' joins, or later puts would fail with kClosed. Without it
  // the consumers would wait forever on the empty queue.
  q.Close();
  for (auto& t : consumers) t.join();
  std::set<int> all;
  size_t count = 0;
  for (auto& list : taken) {
    count += list.size();
    all.insert(list.begin(), list.end());
  }
  // The total shows that no value was lost, and the equally large set shows that none came twice.
  EXPECT_EQ(count, static_cast<size_t>(kProducers * kPerProducer));
  EXPECT_EQ(all.size(), count);
}

// Every sleeping taker is woken for a burst of values, although the producer
// wakes only the first: each one woken wakes the next.
TEST(BoundedQueueTest, ABurstReachesEveryWaitingTaker) {
  constexpr int kTakers = 6;
  BoundedQueue<int> q(100);
  std::atomic<int> waiting{0};
  std::vector<std::thread> takers;
  std::vector<int> got(kTakers, -1);
  for (int i = 0; i < kTakers; ++i) {
    takers.emplace_back([&, i] {
      ++waiting;
      EXPECT_EQ(q.Take(&got[i]), QueueResult::kOk);
    });
  }
  while (waiting < kTakers) std::this_thread::yield();
  for (int v = 0; v < kTakers; ++v) ASSERT_EQ(q.Put(v), QueueResult::kOk);
  for (auto& t : takers) t.join();  // hangs if a taker was left asleep
  std::set<int> all(got.begin(), got.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kTakers));
}

// A taker that asks for several values sleeps until they are there; at its
// deadline it takes what there is; putters asleep on a full queue never wait
// for it (it takes as though enough were queued), and they all get through.
TEST(BoundedQueueTest, ATakerWaitingForSeveralValues) {
  using Clock = std::chrono::steady_clock;
  BoundedQueue<int> q(4);
  int v = 0;
  ASSERT_EQ(q.Put(1), QueueResult::kOk);
  EXPECT_EQ(q.Take(&v, nullptr, Clock::now() + 20ms, 3), QueueResult::kOk);  // the deadline
  EXPECT_EQ(v, 1);
  EXPECT_EQ(q.Take(&v, nullptr, Clock::now() + 1ms, 3), QueueResult::kTimeout);

  std::atomic<bool> done{false};
  std::thread taker([&] {
    int w = 0;
    EXPECT_EQ(q.Take(&w, nullptr, Clock::time_point::max(), 3), QueueResult::kOk);
    EXPECT_EQ(w, 2);
    done = true;
  });
  ASSERT_EQ(q.Put(2), QueueResult::kOk);
  ASSERT_EQ(q.Put(3), QueueResult::kOk);
  EXPECT_FALSE(done);  // two of three: still asleep
  ASSERT_EQ(q.Put(4), QueueResult::kOk);
  taker.join();

  // More than the capacity asked for means a full queue; three putters keep it
  // full while one taker asks for the whole queue each time.
  constexpr int kPerPutter = 2000;
  std::vector<std::thread> putters;
  for (int p = 0; p < 3; ++p) {
    putters.emplace_back([&] {
      for (int i = 0; i < kPerPutter; ++i) ASSERT_EQ(q.Put(i), QueueResult::kOk);
    });
  }
  const int total = 3 * kPerPutter + 2;
  int taken = 0;
  // Without a deadline while more than a queue's worth is still to come:
  // this hangs if the taker waited for putters that wait for it.
  while (taken < total - 4) {
    ASSERT_EQ(q.Take(&v, nullptr, Clock::time_point::max(), 100), QueueResult::kOk);
    ++taken;
  }
  while (taken < total) {
    if (q.Take(&v, nullptr, Clock::now() + 5ms, 100) == QueueResult::kOk) ++taken;
  }
  for (auto& t : putters) t.join();
  EXPECT_EQ(q.size(), 0u);
}

TEST(EventTest, RaisedOnceStaysRaisedAndWakesEveryWaiter) {
  Event e;
  EXPECT_FALSE(e.IsRaised());
  std::vector<std::thread> waiters;
  std::atomic<int> woken{0};
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      e.Wait();
      ++woken;
    });
  }
  std::this_thread::sleep_for(30ms);
  e.Raise();
  e.Raise();  // a second raise changes nothing
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken, 4);
  EXPECT_TRUE(e.IsRaised());
  e.Wait();  // returns at once
}

TEST(EventTest, DescriptorPollsReadableFromTheRaiseOnAndWaitForEndsThere) {
  Event before;  // descriptor made before the raise, polled from another thread
  int fd = before.Descriptor();
  ASSERT_GE(fd, 0);
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(0, ::poll(&p, 1, 0));
  std::thread raiser([&] {
    std::this_thread::sleep_for(30ms);
    before.Raise();
  });
  // The 30 seconds are only an upper limit; poll returns as soon as Raise writes to the
  // descriptor.
  EXPECT_EQ(1, ::poll(&p, 1, 30000));
  raiser.join();
  EXPECT_EQ(1, ::poll(&p, 1, 0));  // stays readable
  EXPECT_TRUE(before.WaitFor(std::chrono::hours(1)));

  Event after;  // descriptor made after the raise
  after.Raise();
  // Raise had no descriptor to write to, so Descriptor signals the new one itself on finding the
  // event raised.
  pollfd q{after.Descriptor(), POLLIN, 0};
  EXPECT_EQ(1, ::poll(&q, 1, 0));

  Event never;
  EXPECT_FALSE(never.WaitFor(1ms));
}

TEST(WaitGroupTest, WaitReturnsWhenEveryWorkerIsDone) {
  WaitGroup wg;
  std::atomic<int> finished{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 5; ++i) {
    // Counted before the thread starts; an Add inside the worker could come after Wait had already
    // seen zero.
    wg.Add(1);
    workers.emplace_back([&] {
      std::this_thread::sleep_for(10ms);
      ++finished;
      wg.Done();
    });
  }
  wg.Wait();
  // Each worker increments before it calls Done, so all five increments precede the return of
  // Wait, even though the threads are joined later.
  EXPECT_EQ(finished, 5);
  for (auto& t : workers) t.join();
  WaitGroup empty;
  empty.Wait();  // zero: returns at once
}

}  // namespace
}  // namespace pipeline
