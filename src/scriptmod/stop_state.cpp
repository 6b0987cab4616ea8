#include "scriptmod/stop_state.h"

namespace scriptmod {

ScriptStop::ScriptStop(const pipeline::Event* stop, std::chrono::milliseconds grace)
    : stop_(stop), grace_(grace), fd_(stop != nullptr ? stop->Descriptor() : -1) {}

bool ScriptStop::GraceOver() const { return Raised() && Clock::now() >= GraceEnd(); }

ScriptStop::Clock::time_point ScriptStop::GraceEnd() const { return stop_->RaisedAt() + grace_; }

void ScriptStop::set_deadline(std::optional<Clock::time_point> at) {
  Clock::rep rep = at ? at->time_since_epoch().count() : kNoDeadline;
  if (at && rep == kNoDeadline) rep = 1;  // the clock's epoch itself: one tick later
  deadline_.store(rep, std::memory_order_release);
}

std::optional<ScriptStop::Clock::time_point> ScriptStop::deadline() const {
  const Clock::rep rep = deadline_.load(std::memory_order_acquire);
  if (rep == kNoDeadline) return std::nullopt;
  return Clock::time_point(Clock::duration(rep));
}

bool ScriptStop::DeadlinePassed() const {
  std::optional<Clock::time_point> at = deadline();
  return at && Clock::now() >= *at;
}

std::optional<ScriptStop::Clock::time_point> ScriptStop::EndsAt() const {
  std::optional<Clock::time_point> at = deadline();
  if (Raised()) {
    const Clock::time_point grace_end = GraceEnd();
    if (!at || grace_end < *at) at = grace_end;
  }
  return at;
}

}  // namespace scriptmod
