#include "sim_faults.h"

#include <set>

namespace sim {
namespace {

using nlohmann::json;

util::Result<Fault> ParseOne(const json& j) {
  using R = util::Result<Fault>;
  if (!j.is_object()) return R::Error("a fault must be a JSON object");
  static const std::set<std::string> kKnown = {"on",      "count", "delay_ms",  "status",
                                               "body",    "headers", "close", "malformed",
                                               "desync"};
  for (const auto& [key, value] : j.items()) {
    if (!kKnown.count(key)) return R::Error("unknown fault member \"" + key + "\"");
  }
  Fault f;
  if (j.contains("on")) {
    if (!j["on"].is_string()) return R::Error("\"on\" must be a string");
    std::string on = j["on"].get<std::string>();
    if (on == "query") {
      f.on = Endpoint::kQuery;
    } else if (on == "update") {
      f.on = Endpoint::kUpdate;
    } else if (on != "any") {
      return R::Error("\"on\" must be \"query\", \"update\" or \"any\"");
    }
  }
  if (j.contains("count")) {
    if (!j["count"].is_number_integer()) return R::Error("\"count\" must be an integer");
    f.remaining = j["count"].get<int64_t>();
    if (f.remaining == 0 || f.remaining < -1) return R::Error("\"count\" must be >= 1 or -1");
  }
  if (j.contains("delay_ms")) {
    if (!j["delay_ms"].is_number_integer() || j["delay_ms"].get<int64_t>() < 0 ||
        j["delay_ms"].get<int64_t>() > 3'600'000) {
      return R::Error("\"delay_ms\" must be an integer from 0 to 3600000");
    }
    f.delay_ms = j["delay_ms"].get<int64_t>();
  }
  int actions = 0;
  if (j.contains("status")) {
    if (!j["status"].is_number_integer() || j["status"].get<int64_t>() < 100 ||
        j["status"].get<int64_t>() > 599) {
      return R::Error("\"status\" must be an integer from 100 to 599");
    }
    f.action = FaultAction::kStatus;
    f.status = j["status"].get<int>();
    ++actions;
  }
  if (j.contains("close")) {
    if (!j["close"].is_boolean()) return R::Error("\"close\" must be a boolean");
    if (j["close"].get<bool>()) {
      f.action = FaultAction::kClose;
      ++actions;
    }
  }
  if (j.contains("malformed")) {
    if (!j["malformed"].is_boolean()) return R::Error("\"malformed\" must be a boolean");
    if (j["malformed"].get<bool>()) {
      f.action = FaultAction::kMalformed;
      ++actions;
    }
  }
  if (j.contains("desync")) {
    if (!j["desync"].is_boolean()) return R::Error("\"desync\" must be a boolean");
    if (j["desync"].get<bool>()) {
      f.action = FaultAction::kDesync;
      ++actions;
    }
  }
  if (actions > 1) {
    return R::Error("give at most one of \"status\", \"close\", \"malformed\", \"desync\"");
  }
  if (j.contains("body")) {
    if (f.action != FaultAction::kStatus) return R::Error("\"body\" needs \"status\"");
    if (!j["body"].is_string()) return R::Error("\"body\" must be a string");
    f.body = j["body"].get<std::string>();
  }
  if (j.contains("headers")) {
    if (f.action != FaultAction::kStatus) return R::Error("\"headers\" needs \"status\"");
    if (!j["headers"].is_object()) return R::Error("\"headers\" must be an object");
    for (const auto& [name, value] : j["headers"].items()) {
      if (!value.is_string()) return R::Error("header values must be strings");
      std::string v = value.get<std::string>();
      if (name.empty() || name.find_first_of(":\r\n") != std::string::npos ||
          v.find_first_of("\r\n") != std::string::npos) {
        return R::Error("bad header \"" + name + "\"");
      }
      f.headers[name] = v;
    }
  }
  return f;
}

const char* EndpointName(const std::optional<Endpoint>& on) {
  if (!on) return "any";
  return *on == Endpoint::kQuery ? "query" : "update";
}

}  // namespace

// An empty array is valid and gives an empty list.
util::Result<std::vector<Fault>> ParseFaults(const json& doc) {
  std::vector<Fault> faults;
  if (doc.is_array()) {
    for (const json& j : doc) {
      auto f = ParseOne(j);
      if (!f.ok()) return f.status();
      faults.push_back(std::move(f).value());
    }
  } else {
    auto f = ParseOne(doc);
    if (!f.ok()) return f.status();
    faults.push_back(std::move(f).value());
  }
  return faults;
}

void FaultPlan::Add(std::vector<Fault> faults) {
  std::lock_guard<std::mutex> lock(mu_);
  for (Fault& f : faults) faults_.push_back(std::move(f));
}

// Returns a copy made before the countdown, so it outlives the erase. With "count": 2, the first
// call returns remaining 2 and stores 1; the second returns remaining 1 and erases the fault.
std::optional<Fault> FaultPlan::Take(Endpoint endpoint) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->on && *it->on != endpoint) continue;
    Fault taken = *it;
    // A fault with -1 skips the countdown and keeps its place, so later faults for the endpoints
    // it matches wait until Clear.
    if (it->remaining > 0 && --it->remaining == 0) faults_.erase(it);
    return taken;
  }
  return std::nullopt;
}

void FaultPlan::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.clear();
}

nlohmann::json FaultPlan::ToJson() const {
  std::lock_guard<std::mutex> lock(mu_);
  json out = json::array();
  for (const Fault& f : faults_) {
    json j = {{"on", EndpointName(f.on)}, {"count", f.remaining}, {"delay_ms", f.delay_ms}};
    switch (f.action) {
      case FaultAction::kDelayOnly:
        break;
      case FaultAction::kStatus:
        j["status"] = f.status;
        j["body"] = f.body;
        if (!f.headers.empty()) j["headers"] = f.headers;
        break;
      case FaultAction::kClose:
        j["close"] = true;
        break;
      case FaultAction::kMalformed:
        j["malformed"] = true;
        break;
      case FaultAction::kDesync:
        j["desync"] = true;
        break;
    }
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace sim
