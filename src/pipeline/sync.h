// The pipeline's synchronisation primitives: a one-shot Event (the exit
// signal), a WaitGroup (completion counter) and a close-able BoundedQueue whose
// put and take can also end on an Event or a deadline.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

namespace pipeline {

// Something an Event wakes when it is raised.
class Waker {
 public:
  virtual void Wake() = 0;

 protected:
  ~Waker() = default;
};

// A one-shot event: raised once and then raised for good; wakes every waiter.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Raise() {
    std::vector<Waker*> wakers;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (raised_.exchange(true)) return;
      wakers = wakers_;
    }
    cv_.notify_all();
    for (Waker* w : wakers) w->Wake();
  }
  bool IsRaised() const { return raised_.load(std::memory_order_acquire); }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return raised_.load(); });
  }

  // While registered, `w` is woken by Raise. Used by BoundedQueue.
  void AddWaker(Waker* w) {
    std::lock_guard<std::mutex> lock(mu_);
    wakers_.push_back(w);
  }
  void RemoveWaker(Waker* w) {
    std::lock_guard<std::mutex> lock(mu_);
    wakers_.erase(std::find(wakers_.begin(), wakers_.end(), w));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> raised_{false};
  std::vector<Waker*> wakers_;  // guarded by mu_
};

// Completion counter: Add before a worker starts, Done as its last step.
class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard<std::mutex> lock(mu_);
    count_ += n;
  }
  void Done() {
    std::lock_guard<std::mutex> lock(mu_);
    if (--count_ == 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return count_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;  // guarded by mu_
};

enum class QueueResult { kOk, kClosed, kStopped, kTimeout };

// First-in first-out queue of whole values with a fixed capacity. Put waits
// while full, Take while empty. After Close, takers get the remaining values
// and then kClosed; puts fail with kClosed.
template <typename T>
class BoundedQueue : private Waker {
 public:
  using Clock = std::chrono::steady_clock;

  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits for room, or until `stop` (optional) is raised. When both are
  // possible either may win.
  QueueResult Put(T value, Event* stop = nullptr) {
    StopGuard guard(this, stop);
    std::unique_lock<std::mutex> lock(mu_);
    not_full_.wait(
        lock, [&] { return closed_ || items_.size() < capacity_ || (stop && stop->IsRaised()); });
    if (closed_) return QueueResult::kClosed;
    if (items_.size() >= capacity_) return QueueResult::kStopped;
    items_.push_back(std::move(value));
    lock.unlock();
    not_empty_.notify_one();
    return QueueResult::kOk;
  }

  // Waits for a value, for Close on an empty queue, for `stop` (optional) to be
  // raised, or until `deadline`. `stop` is looked at before values.
  QueueResult Take(T* out, Event* stop = nullptr,
                   Clock::time_point deadline = Clock::time_point::max()) {
    StopGuard guard(this, stop);
    std::unique_lock<std::mutex> lock(mu_);
    auto ready = [&] { return !items_.empty() || closed_ || (stop && stop->IsRaised()); };
    if (deadline == Clock::time_point::max()) {
      not_empty_.wait(lock, ready);
    } else if (!not_empty_.wait_until(lock, deadline, ready)) {
      return QueueResult::kTimeout;
    }
    if (stop && stop->IsRaised()) return QueueResult::kStopped;
    if (items_.empty()) return QueueResult::kClosed;
    *out = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return QueueResult::kOk;
  }

  // Takes a value only when one is there, without waiting.
  bool TryTake(T* out) {
    std::unique_lock<std::mutex> lock(mu_);
    if (items_.empty()) return false;
    *out = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return true;
  }

  void Close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  class StopGuard {
   public:
    StopGuard(Waker* w, Event* e) : w_(w), e_(e) {
      if (e_) e_->AddWaker(w_);
    }
    ~StopGuard() {
      if (e_) e_->RemoveWaker(w_);
    }

   private:
    Waker* w_;
    Event* e_;
  };

  void Wake() override {
    { std::lock_guard<std::mutex> lock(mu_); }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace pipeline
