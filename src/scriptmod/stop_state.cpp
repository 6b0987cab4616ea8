#include "scriptmod/stop_state.h"

namespace scriptmod {

ScriptStop::ScriptStop(const pipeline::Event* stop, std::chrono::milliseconds grace)
    : stop_(stop), grace_(grace), fd_(stop != nullptr ? stop->Descriptor() : -1) {}

bool ScriptStop::GraceOver() const { return Raised() && Clock::now() >= GraceEnd(); }

ScriptStop::Clock::time_point ScriptStop::GraceEnd() const { return stop_->RaisedAt() + grace_; }

}  // namespace scriptmod
