/*
 * Turns what a service manager says about a service into a running state and a text. StatusCommand
 * builds the command line; its exit status and output go to ReadRunningCheck, whose RunningState
 * goes to RunningText. Both of the first two need the same kind and name, since the wording looked
 * for differs by kind.
 */
#include "servicemgr/running_check.h"

namespace servicemgr {
namespace {

// The digits right after the first `prefix` that digits follow, or "".
std::string NumberAfter(std::string_view text, std::string_view prefix) {
  // An occurrence without digits after it is skipped, and the search resumes one character further
  // on.
  for (size_t at = text.find(prefix); at != std::string_view::npos;
       at = text.find(prefix, at + 1)) {
    size_t begin = at + prefix.size();
    size_t end = begin;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end > begin) return std::string(text.substr(begin, end - begin));
  }
  return "";
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

std::vector<std::string> StatusCommand(Kind kind, const std::string& name) {
  switch (kind) {
    case Kind::kSystemd:
      return {"systemctl", "status", name + ".service"};
    case Kind::kSystemV:
      return {"service", name, "status"};
    case Kind::kUpstart:
      return {"status", name};
  }
  return {};
}

RunningState ReadRunningCheck(Kind kind, const std::string& name, int exit_status,
                              std::string_view output) {
  RunningState state;
  if (exit_status != 0) return state;
  switch (kind) {
    case Kind::kSystemd:
      // "Active: activating" does not match, as it has an "a" where "active" has its "e", so a
      // service still starting counts as stopped.
      state.running = Contains(output, "Active: active");
      if (state.running) state.pid = NumberAfter(output, "Main PID: ");
      break;
    case Kind::kSystemV:
      state.running = Contains(output, name);
      if (state.running) state.pid = NumberAfter(output, "pid  ");
      break;
    case Kind::kUpstart:
      state.running = Contains(output, name + " start/running");
      if (state.running) state.pid = NumberAfter(output, "process ");
      break;
  }
  return state;
}

std::string RunningText(const RunningState& state) {
  if (!state.running) return "Service is stopped";
  if (state.pid.empty()) return "Service is running...";
  return "Service (pid  " + state.pid + ") is running...";
}

}  // namespace servicemgr
