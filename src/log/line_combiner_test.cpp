#include "log/line_combiner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "util/mutex.h"

namespace logging {
namespace {

// An output that records every write and can hold the first one until the
// test lets it go, so that other threads' lines pile up behind it.
class HeldOutput final : public Output {
 public:
  util::Status Write(std::string_view text) override {
    {
      util::MutexLock lock(&mu_);
      writes_.emplace_back(text);
      while (hold_) released_.Wait(&mu_);
    }
    return fail_ ? util::Status::Error("write x: No space left on device") : util::Status::Ok();
  }
  void Release() {
    util::MutexLock lock(&mu_);
    hold_ = false;
    released_.NotifyAll();
  }
  size_t WriteCount() {
    util::MutexLock lock(&mu_);
    return writes_.size();
  }
  std::vector<std::string> Writes() {
    util::MutexLock lock(&mu_);
    return writes_;
  }
  std::atomic<bool> fail_{false};

 private:
  util::Mutex mu_;
  util::CondVar released_;
  bool hold_ = true;
  std::vector<std::string> writes_;
};

// Lines of threads that log while a write is under way go out together, whole
// and in each thread's order; nobody but the writing thread waits, until the
// batch is full.
TEST(LineCombinerTest, LinesLoggedDuringAWriteShareTheNextOne) {
  HeldOutput out;
  LossReport losses;
  LineCombiner combiner;
  std::thread leader([&] { combiner.Submit("leader\n", &out, &losses); });
  while (out.WriteCount() == 0) std::this_thread::yield();

  constexpr int kThreads = 4, kLines = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        combiner.Submit("t" + std::to_string(t) + " " + std::to_string(i) + "\n", &out, &losses);
      }
    });
  }
  for (std::thread& t : threads) t.join();  // returned while the first write is held
  EXPECT_EQ(out.WriteCount(), 1u);
  out.Release();
  leader.join();
  combiner.Drain();

  const std::vector<std::string> writes = out.Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0], "leader\n");
  std::map<int, int> next;
  size_t pos = 0;
  const std::string& batch = writes[1];
  while (pos < batch.size()) {
    const size_t end = batch.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    int t = 0, i = 0;
    ASSERT_EQ(std::sscanf(batch.substr(pos, end - pos).c_str(), "t%d %d", &t, &i), 2);
    EXPECT_EQ(i, next[t]++) << "thread " << t;
    pos = end + 1;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
}

// While a write is held, a full batch makes the next line wait for it: no
// batch is larger than the bound (but for one line that is larger alone), and
// every line arrives once. A failed write counts every line it carried.
TEST(LineCombinerTest, BatchesAreBoundedAndLossesCountEveryLine) {
  HeldOutput out;
  out.fail_ = true;
  LossReport losses;
  LineCombiner combiner;
  std::thread leader([&] { combiner.Submit("first\n", &out, &losses); });
  while (out.WriteCount() == 0) std::this_thread::yield();
  const std::string line(1000, 'x');
  constexpr int kLines = 300;  // about 4.6 batches
  std::atomic<int> submitted{0};
  std::thread writer([&] {
    for (int i = 0; i < kLines; ++i) {
      combiner.Submit(line + "\n", &out, &losses);
      ++submitted;
    }
    combiner.Submit(std::string(3 * LineCombiner::kBatchBytes, 'y') + "\n", &out, &losses);
  });
  // The writer stops at a full batch while the first write is held.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (submitted < kLines / 5 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_LT(submitted.load(), kLines);
  out.Release();
  writer.join();
  leader.join();
  combiner.Drain();

  size_t xs = 0;
  for (const std::string& w : out.Writes()) {
    if (w[0] == 'y') {
      EXPECT_EQ(w.size(), 3 * LineCombiner::kBatchBytes + 1);
      continue;
    }
    EXPECT_LE(w.size(), LineCombiner::kBatchBytes);
    for (size_t p = 0; (p = w.find('x', p)) != std::string::npos; p = w.find('\n', p)) ++xs;
  }
  EXPECT_EQ(xs, static_cast<size_t>(kLines));
  // Every line lost: the first is the one the report names, the rest wait
  // for the next report.
  EXPECT_EQ(losses.Written(), "Log lines lost: " + std::to_string(kLines + 1) +
                                  ", the log is written again\n");
}

}  // namespace
}  // namespace logging
