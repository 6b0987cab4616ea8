/*
 * Nothing removes or reorders entries, so a vector index doubles as a lasting sequence number, and
 * a poller that passes the count it has already seen gets only newer ones.
 */
#include "sim_log.h"

#include <algorithm>

namespace sim {

int64_t BodyLog::Append(Entry entry) {
  std::lock_guard<std::mutex> lock(mu_);
  entries_.push_back(std::move(entry));
  return static_cast<int64_t>(entries_.size()) - 1;
}

int64_t BodyLog::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int64_t>(entries_.size());
}

nlohmann::json BodyLog::ToJson(int64_t since) const {
  std::lock_guard<std::mutex> lock(mu_);
  nlohmann::json out = nlohmann::json::array();
  // Clamping comes before the cast, which would turn -1 into a huge index.
  for (size_t i = static_cast<size_t>(std::max<int64_t>(since, 0)); i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    out.push_back({{"seq", i},
                   {"at_ms", e.at_ms},
                   {"answer", e.answer},
                   {"applied", e.applied},
                   {"note", e.note},
                   {"body", e.body}});
  }
  return out;
}

}  // namespace sim
