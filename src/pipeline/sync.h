// The pipeline's synchronisation primitives: a one-shot Event (the exit
// signal), a WaitGroup (completion counter) and a close-able BoundedQueue whose
// put and take can also end on an Event or a deadline.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include <sys/eventfd.h>
#include <unistd.h>

#include "util/mutex.h"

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
  ~Event() {
    if (fd_ >= 0) ::close(fd_);
  }

  void Raise() EXCLUDES(mu_) {
    std::vector<Waker*> wakers;
    {
      util::MutexLock lock(&mu_);
      if (raised_.load()) return;
      raised_at_ = std::chrono::steady_clock::now();
      raised_.store(true, std::memory_order_release);
      wakers = wakers_;
      if (fd_ >= 0) SignalDescriptor();
    }
    cv_.NotifyAll();
    for (Waker* w : wakers) w->Wake();
  }
  bool IsRaised() const { return raised_.load(std::memory_order_acquire); }
  // When Raise took effect. REQUIRES: IsRaised().
  std::chrono::steady_clock::time_point RaisedAt() const EXCLUDES(mu_) {
    util::MutexLock lock(&mu_);
    return raised_at_;
  }
  void Wait() EXCLUDES(mu_) {
    util::MutexLock lock(&mu_);
    while (!raised_.load()) cv_.Wait(&mu_);
  }
  // Waits until the event is raised or `d` has passed; returns IsRaised().
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) EXCLUDES(mu_) {
    const auto deadline = std::chrono::steady_clock::now() + d;
    util::MutexLock lock(&mu_);
    while (!raised_.load()) {
      if (!cv_.WaitUntil(&mu_, deadline) && std::chrono::steady_clock::now() >= deadline) break;
    }
    return raised_.load();
  }

  // A descriptor that polls readable (POLLIN) once the event is raised, and
  // stays readable: nobody reads it. Made on the first call and owned by the
  // event; -1 when the system refuses one (then only IsRaised tells).
  int Descriptor() const EXCLUDES(mu_) {
    util::MutexLock lock(&mu_);
    if (fd_ < 0) {
      fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (fd_ >= 0 && raised_.load()) SignalDescriptor();
    }
    return fd_;
  }

  // While registered, `w` is woken by Raise. Used by BoundedQueue.
  void AddWaker(Waker* w) EXCLUDES(mu_) {
    util::MutexLock lock(&mu_);
    wakers_.push_back(w);
  }
  void RemoveWaker(Waker* w) EXCLUDES(mu_) {
    util::MutexLock lock(&mu_);
    wakers_.erase(std::find(wakers_.begin(), wakers_.end(), w));
  }

 private:
  void SignalDescriptor() const REQUIRES(mu_) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
  }

  mutable util::Mutex mu_;
  util::CondVar cv_;
  std::atomic<bool> raised_{false};  // set under mu_, read without it
  std::vector<Waker*> wakers_ GUARDED_BY(mu_);
  mutable int fd_ GUARDED_BY(mu_) = -1;
  std::chrono::steady_clock::time_point raised_at_ GUARDED_BY(mu_);
};

// Completion counter: Add before a worker starts, Done as its last step.
class WaitGroup {
 public:
  void Add(int n = 1) EXCLUDES(mu_) {
    util::MutexLock lock(&mu_);
    count_ += n;
  }
  void Done() EXCLUDES(mu_) {
    util::MutexLock lock(&mu_);
    if (--count_ == 0) cv_.NotifyAll();
  }
  void Wait() EXCLUDES(mu_) {
    util::MutexLock lock(&mu_);
    while (count_ > 0) cv_.Wait(&mu_);
  }
  // Waits until the count is zero or `deadline` has passed; returns whether
  // it is zero.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_) {
    util::MutexLock lock(&mu_);
    while (count_ > 0) {
      if (!cv_.WaitUntil(&mu_, deadline) && std::chrono::steady_clock::now() >= deadline) break;
    }
    return count_ == 0;
  }

 private:
  util::Mutex mu_;
  util::CondVar cv_;
  int count_ GUARDED_BY(mu_) = 0;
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
  QueueResult Put(T value, Event* stop = nullptr) EXCLUDES(mu_) {
    StopGuard guard(this, stop);
    {
      util::MutexLock lock(&mu_);
      while (!closed_ && items_.size() >= capacity_ && !(stop && stop->IsRaised())) {
        not_full_.Wait(&mu_);
      }
      if (closed_) return QueueResult::kClosed;
      if (items_.size() >= capacity_) return QueueResult::kStopped;
      items_.push_back(std::move(value));
    }
    not_empty_.NotifyOne();
    return QueueResult::kOk;
  }

  // Waits for a value, for Close on an empty queue, for `stop` (optional) to be
  // raised, or until `deadline`. `stop` is looked at before values.
  QueueResult Take(T* out, Event* stop = nullptr,
                   Clock::time_point deadline = Clock::time_point::max()) EXCLUDES(mu_) {
    StopGuard guard(this, stop);
    {
      util::MutexLock lock(&mu_);
      while (!ReadyToTake(stop)) {
        if (deadline == Clock::time_point::max()) {
          not_empty_.Wait(&mu_);
        } else if (!not_empty_.WaitUntil(&mu_, deadline) && !ReadyToTake(stop)) {
          return QueueResult::kTimeout;
        }
      }
      if (stop && stop->IsRaised()) return QueueResult::kStopped;
      if (items_.empty()) return QueueResult::kClosed;
      *out = std::move(items_.front());
      items_.pop_front();
    }
    not_full_.NotifyOne();
    return QueueResult::kOk;
  }

  // Takes a value only when one is there, without waiting.
  bool TryTake(T* out) EXCLUDES(mu_) {
    {
      util::MutexLock lock(&mu_);
      if (items_.empty()) return false;
      *out = std::move(items_.front());
      items_.pop_front();
    }
    not_full_.NotifyOne();
    return true;
  }

  void Close() EXCLUDES(mu_) {
    {
      util::MutexLock lock(&mu_);
      closed_ = true;
    }
    not_empty_.NotifyAll();
    not_full_.NotifyAll();
  }

  size_t size() const EXCLUDES(mu_) {
    util::MutexLock lock(&mu_);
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

  bool ReadyToTake(const Event* stop) const REQUIRES(mu_) {
    return !items_.empty() || closed_ || (stop && stop->IsRaised());
  }

  // Taking the lock once orders the wake after any waiter's check of `stop`.
  void Wake() override EXCLUDES(mu_) {
    { util::MutexLock lock(&mu_); }
    not_empty_.NotifyAll();
    not_full_.NotifyAll();
  }

  const size_t capacity_;
  mutable util::Mutex mu_;
  util::CondVar not_empty_;
  util::CondVar not_full_;
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace pipeline
