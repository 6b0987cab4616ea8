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
//
// Wake-ups: a put into an empty queue wakes one waiting taker, and a taker
// that leaves values behind wakes the next waiting one. So a burst of values
// wakes each sleeping worker once, each woken by the one before it, instead of
// the producer paying a wake-up per value. Putters that found the queue full
// sleep until it is half empty and then wake each other the same way, so that
// producers faster than the consumer sleep once per half queue, not once per
// value. An operation that need not wait touches nothing but the queue's own
// lock (a stop event is registered with only while its caller sleeps).
template <typename T>
class BoundedQueue : private Waker {
 public:
  using Clock = std::chrono::steady_clock;

  explicit BoundedQueue(size_t capacity)
      : capacity_(capacity), low_water_(capacity - std::max<size_t>(1, capacity / 2)) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits for room, or until `stop` (optional) is raised. When both are
  // possible either may win.
  QueueResult Put(T value, Event* stop = nullptr) EXCLUDES(mu_) {
    bool wake_taker = false;
    bool wake_putter = false;
    QueueResult result = QueueResult::kOk;
    {
      util::MutexLock lock(&mu_);
      StopGuard guard(this, stop);
      while (!closed_ && items_.size() >= capacity_ && !(stop && stop->IsRaised())) {
        guard.Register();
        if (stop && stop->IsRaised()) break;
        ++putters_waiting_;
        not_full_.Wait(&mu_);
        --putters_waiting_;
      }
      if (closed_) {
        result = QueueResult::kClosed;
      } else if (items_.size() >= capacity_) {
        result = QueueResult::kStopped;
      } else {
        items_.push_back(std::move(value));
        wake_taker = takers_waiting_ > 0 && items_.size() == takers_wake_at_;
      }
      wake_putter = items_.size() < capacity_ && putters_waiting_ > 0;
    }
    if (wake_taker) not_empty_.NotifyOne();
    if (wake_putter) not_full_.NotifyOne();
    return result;
  }

  // Waits for a value, for Close on an empty queue, for `stop` (optional) to be
  // raised, or until `deadline`. `stop` is looked at before values. A taker
  // with nothing to do until several values are there says so with
  // `wake_at` (taken as at most the capacity): it then sleeps until that many
  // are queued, and at the deadline takes one if any is there.
  QueueResult Take(T* out, Event* stop = nullptr,
                   Clock::time_point deadline = Clock::time_point::max(),
                   size_t wake_at = 1) EXCLUDES(mu_) {
    wake_at = std::clamp<size_t>(wake_at, 1, capacity_);
    bool wake_taker = false;
    bool wake_putter = false;
    QueueResult result = QueueResult::kOk;
    {
      util::MutexLock lock(&mu_);
      StopGuard guard(this, stop);
      bool timed_out = false;
      while (!ReadyToTake(stop, wake_at)) {
        guard.Register();
        if (stop && stop->IsRaised()) break;
        if (takers_waiting_++ == 0 || wake_at < takers_wake_at_) takers_wake_at_ = wake_at;
        if (deadline == Clock::time_point::max()) {
          not_empty_.Wait(&mu_);
        } else if (!not_empty_.WaitUntil(&mu_, deadline) && !ReadyToTake(stop, wake_at)) {
          timed_out = items_.empty();
          wake_at = 1;
        }
        if (--takers_waiting_ == 0) takers_wake_at_ = 1;
        if (timed_out) break;
      }
      if (timed_out) {
        result = QueueResult::kTimeout;
      } else if (stop && stop->IsRaised()) {
        result = QueueResult::kStopped;
      } else if (items_.empty()) {
        result = QueueResult::kClosed;
      } else {
        *out = std::move(items_.front());
        items_.pop_front();
        wake_putter = putters_waiting_ > 0 && items_.size() == low_water_;
      }
      // A wake-up this taker took, or values it leaves, go on to the next.
      wake_taker = takers_waiting_ > 0 && items_.size() >= takers_wake_at_;
    }
    if (wake_taker) not_empty_.NotifyOne();
    if (wake_putter) not_full_.NotifyOne();
    return result;
  }

  // Takes a value only when one is there, without waiting.
  bool TryTake(T* out) EXCLUDES(mu_) {
    bool wake_putter = false;
    {
      util::MutexLock lock(&mu_);
      if (items_.empty()) return false;
      *out = std::move(items_.front());
      items_.pop_front();
      wake_putter = putters_waiting_ > 0 && items_.size() == low_water_;
    }
    if (wake_putter) not_full_.NotifyOne();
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
  // Registers the queue with `stop` on the first wait of an operation and
  // unregisters it at the operation's end. Lives under mu_: the event's lock
  // is taken inside the queue's, never the other way round (Raise wakes its
  // wakers after letting its own lock go).
  class StopGuard {
   public:
    StopGuard(Waker* w, Event* e) : w_(w), e_(e) {}
    StopGuard(const StopGuard&) = delete;
    StopGuard& operator=(const StopGuard&) = delete;
    void Register() {
      if (e_ != nullptr && !registered_) {
        e_->AddWaker(w_);
        registered_ = true;
      }
    }
    ~StopGuard() {
      if (registered_) e_->RemoveWaker(w_);
    }

   private:
    Waker* w_;
    Event* e_;
    bool registered_ = false;
  };

  // Putters asleep on a full queue count as enough values for any taker:
  // they wait for the queue to drain, the taker must not wait for them.
  bool ReadyToTake(const Event* stop, size_t wake_at) const REQUIRES(mu_) {
    return items_.size() >= wake_at || (putters_waiting_ > 0 && !items_.empty()) || closed_ ||
           (stop && stop->IsRaised());
  }

  // Taking the lock once orders the wake after any waiter's check of `stop`.
  void Wake() override EXCLUDES(mu_) {
    { util::MutexLock lock(&mu_); }
    not_empty_.NotifyAll();
    not_full_.NotifyAll();
  }

  const size_t capacity_;
  // Putters that found the queue full sleep until it is down to this many.
  const size_t low_water_;
  mutable util::Mutex mu_;
  util::CondVar not_empty_;
  util::CondVar not_full_;
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  int takers_waiting_ GUARDED_BY(mu_) = 0;
  // The smallest `wake_at` of the takers waiting now (1 when none waits).
  size_t takers_wake_at_ GUARDED_BY(mu_) = 1;
  int putters_waiting_ GUARDED_BY(mu_) = 0;
};

}  // namespace pipeline
