// DeliveryState: whether the verdicts of each transfer server reach it, as
// the update worker finds out while it sends them. The polling worker of a
// server asks it before every file query and lists no more files while that
// server's verdicts cannot be delivered (files it would list now could not be
// reported before their lease ends, and would then be validated twice); the
// health check reads it too.
//
// Per server it holds two facts, both cleared by a send that succeeds:
// - the last send failed;
// - since when sends of the records now pending have been tried without
//   success: set when a send starts while none is marked, so a send that
//   hangs counts from its start.
// Records that wait for their batch or their tick without a send are not
// counted: they are not undeliverable, only not due.
//
// Thread-safety: every method may be called from any thread at once; the
// facts are single atomics, read without a lock. Server ids outside the range
// given to the constructor are ignored (readers see a server that delivers).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace pipeline {

class DeliveryState {
 public:
  using Clock = std::chrono::steady_clock;

  explicit DeliveryState(size_t servers) : count_(servers), servers_(new Server[servers]) {}
  DeliveryState(const DeliveryState&) = delete;
  DeliveryState& operator=(const DeliveryState&) = delete;

  // The update worker, around every send to `server`.
  void SendStarted(int64_t server, Clock::time_point now) {
    if (Server* s = At(server)) {
      int64_t unset = 0;
      s->tried_since_ns.compare_exchange_strong(unset, Ns(now), std::memory_order_relaxed);
    }
  }
  void SendSucceeded(int64_t server) {
    if (Server* s = At(server)) {
      s->tried_since_ns.store(0, std::memory_order_relaxed);
      s->last_failed.store(false, std::memory_order_relaxed);
    }
  }
  void SendFailed(int64_t server) {
    if (Server* s = At(server)) s->last_failed.store(true, std::memory_order_relaxed);
  }

  bool LastSendFailed(int64_t server) const {
    const Server* s = At(server);
    return s != nullptr && s->last_failed.load(std::memory_order_relaxed);
  }
  // Since when sends have been tried without success; none while the
  // server's verdicts are delivered.
  std::optional<Clock::time_point> TriedSince(int64_t server) const {
    const Server* s = At(server);
    const int64_t ns = s ? s->tried_since_ns.load(std::memory_order_relaxed) : 0;
    if (ns == 0) return std::nullopt;
    return Clock::time_point(std::chrono::nanoseconds(ns));
  }
  // True when no more files should be listed from `server`: its last send
  // failed, or sends have been tried for longer than `bound` without success.
  bool Blocked(int64_t server, Clock::time_point now, Clock::duration bound) const {
    if (LastSendFailed(server)) return true;
    const std::optional<Clock::time_point> since = TriedSince(server);
    return since && now - *since > bound;
  }

 private:
  struct Server {
    std::atomic<int64_t> tried_since_ns{0};  // steady clock; 0: none
    std::atomic<bool> last_failed{false};
  };
  static int64_t Ns(Clock::time_point t) {
    const int64_t ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    return ns == 0 ? 1 : ns;  // 0 means none
  }
  Server* At(int64_t server) {
    return server >= 0 && static_cast<uint64_t>(server) < count_ ? &servers_[server] : nullptr;
  }
  const Server* At(int64_t server) const {
    return server >= 0 && static_cast<uint64_t>(server) < count_ ? &servers_[server] : nullptr;
  }

  const size_t count_;
  const std::unique_ptr<Server[]> servers_;
};

}  // namespace pipeline
